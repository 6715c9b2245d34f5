# Meeting records: the meetings/profiles/account proxy, the hand-off before a start, meeting
# attachments, the account-deletion proxy and the knowledge-base commands.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_coach_records
  SOURCES ${_dir}/records_port.cpp ${_dir}/meetings_proxy.cpp ${_dir}/account_deletion.cpp ${_dir}/attachments.cpp ${_dir}/knowledge_base.cpp
  DEPS virel_coach virel_auth virel_http virel_api_path virel_runtime)
