// Which of the shell's own commands ("plugin:<group>|<command>") each window may call. Only the
// overlay "main" and the home window "home" hold permissions, and only for pages of the program's
// own origin. The program's own commands are not in this table; the dispatcher's window rules
// decide for them.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace virel::config {

struct CommandAccessEntry {
  std::vector<std::string> windows;   // exactly one literal label here
  std::vector<std::string> webviews;  // always empty
  bool own_origin = true;             // pages of the embedded front end only
};

struct ScopeValues {
  std::vector<std::string> allow;  // values of key "url"
  std::vector<std::string> deny;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandAccessEntry>> allowed;
  std::map<std::string, std::vector<CommandAccessEntry>> denied;
  std::map<std::string, ScopeValues> global_scopes;  // group -> scope

  // Success when the call may proceed; else "Command <name> not allowed by ACL".
  Status check(std::string_view command, std::string_view window_label, bool own_origin) const;
};

CommandAccessTable build_command_access_table();

}  // namespace virel::config
