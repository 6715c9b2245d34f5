// Shortcut validation with the default bindings (31 plan entries) and native text lookups with the
// catalogues this build embeds (hit in the locale, fallback to English, miss).
#include <benchmark/benchmark.h>

#include "settings/global_shortcuts.hpp"
#include "settings/native_localization.hpp"

namespace {

using namespace virel::settings;

void BM_ValidateDefaultBindings(benchmark::State& state) {
  const GlobalShortcutSettings settings = default_global_shortcuts();
  for (auto _ : state) {
    auto plan = validate_shortcut_bindings(settings);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_ValidateDefaultBindings);

void BM_LookupNativeText(benchmark::State& state) {
  const char* locale = state.range(0) == 0 ? "de" : "zz";
  const char* source = state.range(0) == 2 ? "Нет такого текста" : "Выход";
  (void)lookup_native_text("en", "Выход");  // build the table outside the timing
  for (auto _ : state) {
    auto text = lookup_native_text(locale, source);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LookupNativeText)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
