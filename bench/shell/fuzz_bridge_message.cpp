// A mutation fuzz run of the bridge message reader: seeds shaped like real page messages and
// second-launch hand-overs are mutated (bytes flipped, inserted, dropped, spliced; bracket runs;
// broken UTF-8) and each result goes through what the shell does with a message: the size and
// nesting checks, the parse, the command lookup, moving and copying the arguments, and the
// lossy serialisation of an answer that quotes them. Meant for a sanitizer build; not a test.
//
//   fuzz_bridge_message [seconds=20] [seed=1]
//
// Ends with exit code 1 (and the input in hex on stderr) when an oracle fails: a parsed message
// nested deeper than the limit, or an answer text that is not valid UTF-8. Crashes and sanitizer
// reports end it by themselves.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/utf8.hpp"
#include "shell/bridge_message.hpp"

namespace {

using virel::shell::Json;

const std::vector<std::string> kSeeds = {
    R"({"cmd":"plugin:app|version","args":{}})",
    R"({"ready":true})",
    R"({"cmd":"patch_quick_settings","args":{"patch":{"language":"ru","hotkeys":{"toggle":"Ctrl+Alt+K"}}}})",
    R"({"cmd":"plugin:event|listen","args":{"event":"quick-settings-changed","target":{"kind":"Any"},"handler":12}})",
    R"({"cmd":"coach_stream","args":{"button":"help","transcript":"\u0421\u043b\u043e\u0432\u043e \"q\" \\ [x]","onEvent":"__CHANNEL__:7"}})",
    R"({"cmd":"plugin:window|set_position","args":{"value":{"Logical":{"x":-1e300,"y":5e9}}}})",
    R"({"args":["/usr/bin/virel-assistant","--flag","caf\u00e9"],"cwd":"/home/u"})",
    R"([[[[[[[[[[{"a":[1,2,{"b":null}]}]]]]]]]]]])",
};

std::size_t depth_of(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::string mutate(std::string text, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(rng() % n) : 0; };
  const int steps = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 9) {
      case 0:
        if (!text.empty()) text[pick(text.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1: text.insert(pick(text.size() + 1), 1, static_cast<char>(rng() % 256)); break;
      case 2:
        if (!text.empty()) text.erase(pick(text.size()), 1 + pick(8));
        break;
      case 3: text.insert(pick(text.size() + 1), std::string(1 + pick(400), "[{"[rng() % 2])); break;
      case 4: text.insert(pick(text.size() + 1), std::string(1 + pick(400), "]}"[rng() % 2])); break;
      case 5: {  // splice another seed in
        const std::string& other = kSeeds[pick(kSeeds.size())];
        const std::size_t at = pick(other.size());
        text.insert(pick(text.size() + 1), other.substr(at, pick(other.size() - at + 1)));
        break;
      }
      case 6: {  // broken or unusual UTF-8
        static const char* kBytes[] = {"\xff", "\xc3", "\xe2\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\\ud800",
                                       "\\u0000", "\xe2\x80\xa8", "\"", "\\"};
        text.insert(pick(text.size() + 1), kBytes[pick(std::size(kBytes))]);
        break;
      }
      case 7: text.resize(pick(text.size() + 1)); break;
      default: {  // a long run of one character inside or outside a string
        text.insert(pick(text.size() + 1), std::string(pick(5000), "a\"\\1e"[rng() % 5]));
        break;
      }
    }
  }
  return text;
}

[[noreturn]] void report(const char* what, const std::string& input) {
  std::fprintf(stderr, "oracle failed: %s\ninput (%zu bytes, hex): ", what, input.size());
  for (unsigned char c : input.substr(0, 4096)) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

void exercise(const std::string& input) {
  auto parsed = virel::shell::parse_bridge_json(input);
  if (!parsed) {
    // The refusal goes back to the page as an answer.
    const std::string answer = virel::shell::bridge_text(Json{{"ok", false}, {"value", parsed.error()}});
    if (!virel::utf8::is_valid(answer)) report("refusal text is not valid UTF-8", input);
    return;
  }
  if (depth_of(*parsed) > virel::shell::kMaxBridgeNesting) report("nested deeper than the limit", input);
  Json message = std::move(*parsed);
  if (!message.is_object()) return;
  Json args = Json::object();
  if (auto it = message.find("args"); it != message.end()) args = std::move(*it);
  const Json copy = args;  // handlers copy their arguments freely
  const std::string answer = virel::shell::bridge_text(Json{{"ok", true}, {"value", copy}});
  if (!virel::utf8::is_valid(answer)) report("answer text is not valid UTF-8", input);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(seed);
  std::vector<std::string> corpus = kSeeds;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0, parsed = 0;
  for (const auto& s : kSeeds) exercise(s);
  // The shapes that once crashed the program, as fixed inputs.
  exercise(R"({"cmd":"x","args":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}");
  exercise(std::string(200000, '['));
  while (std::chrono::steady_clock::now() < end) {
    std::string input = mutate(corpus[rng() % corpus.size()], rng);
    exercise(input);
    ++runs;
    if (virel::shell::parse_bridge_json(input)) {
      ++parsed;
      // Inputs that still parse are good parents for more mutations.
      if (corpus.size() < 512 && input.size() < 64 * 1024) corpus.push_back(std::move(input));
    }
  }
  std::printf("fuzz_bridge_message: %zu inputs in %.0f s (seed %llu), %zu parsed, corpus %zu, no oracle failed\n", runs,
              seconds, seed, parsed, corpus.size());
  return 0;
}
