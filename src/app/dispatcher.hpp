// The command dispatcher: every page call of one of the program's own commands enters
// invoke_handler on the main thread. It picks the command's arm: inline commands run there and
// answer before it returns; task commands run on the shared runtime and answer when they end.
// Inside a command: decode the managed states and arguments in the command's order (first failure
// answers), then apply the calling-window rule, then do the work. Unknown names return false and
// the shell answers "Command {} not found".
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace virel::app {

enum class Arm { inline_call, task };

struct CommandInfo {
  std::string name;
  Arm arm;
};

// The 76 command names with their arms.
const std::vector<CommandInfo>& command_table();

bool invoke_handler(shell::App& app, shell::InvokeCall& call);

// Window-rule texts.
inline constexpr const char* kHomeStrict = "unauthorized: home window only";
inline constexpr const char* kHomeOnly = "home window only";
inline constexpr const char* kHomeUserText = "Команда доступна только из главного окна";
inline constexpr const char* kOverlayOnly = "overlay window only";
inline constexpr const char* kAssistantOnly = "assistant window only";
inline constexpr const char* kPromptRule = "window is not allowed to control meeting suggestions";
inline constexpr const char* kNotWebviewWindow = "current webview is not a WebviewWindow";

}  // namespace virel::app
