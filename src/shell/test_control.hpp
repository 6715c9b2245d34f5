// Test builds only: a control socket that lets end-to-end tests drive the program. One JSON
// request per line, one JSON answer per line:
//   {"op":"ping"}
//   {"op":"windows"}                                   -> {"ok":true,"value":[labels]}
//   {"op":"window","label":L}                          -> window state
//   {"op":"eval","label":L,"script":S}                 -> result of the async function body S
//   {"op":"invoke","label":L,"cmd":C,"args":{...}}     -> {"ok":bool,"value":...} as window L
//   {"op":"ready","label":L}                           -> whether the page said it is ready
//   {"op":"tray","kind":"left_click"|"menu_item"|...,"id":I}
//   {"op":"tray_state"}                                -> {"exists","visible"}
//   {"op":"logs","limit":N}                            -> recent log records
// and the ops that higher layers add with register_test_op (for example "set_meeting_facts").
// The socket file is created with mode 0600.
#pragma once
#ifdef VIREL_TEST_HOOKS
#include <functional>
#include <string>

#include "runtime/log.hpp"
#include "shell/app.hpp"

namespace virel::shell {

Status start_test_control(App& app, const std::string& socket_path);

// An op answered by a higher layer: gets the request, gives the whole answer
// ({"ok":bool,"value":...}). Register before the socket starts; a later registration of the same
// name replaces the earlier one. Runs on the connection's thread.
using TestOp = std::function<Json(App& app, const Json& request)>;
void register_test_op(const std::string& name, TestOp op);

// A record layer that keeps the last records for the "logs" request.
log::Layer test_log_layer();

}  // namespace virel::shell
#endif
