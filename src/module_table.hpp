// The module's registration table: the names of its classes in registration
// order. Every binding file registers its classes with TAVIK_REGISTER_CLASS
// (py/class.hpp), whose name is checked against this table when it compiles.
#pragma once
#include <string_view>

#define TAVIK_CLASSES(X)                                                                                     \
    X(InboundMessage) X(OutboundMessage) X(MessageBus) X(ToolRegistry) X(ReadFileTool) X(WriteFileTool)     \
        X(EditFileTool) X(ListDirTool) X(ExecTool) X(WebSearchTool) X(WebFetchTool) X(Session)              \
            X(SessionManager) X(MemoryStore) X(SkillsLoader) X(ContextBuilder) X(HeartbeatService)          \
                X(CronService) X(CronJob) X(CronSchedule) X(CronPayload) X(CronJobState)

namespace tavik {

constexpr bool is_table_class_name(std::string_view name) {
#define TAVIK_NAME_MATCHES(NAME) if (name == #NAME) return true;
    TAVIK_CLASSES(TAVIK_NAME_MATCHES)
#undef TAVIK_NAME_MATCHES
    return false;
}

}  // namespace tavik
