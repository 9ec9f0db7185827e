#pragma once
#include <string>

namespace tovik::test_support {

// Shell input that starts three processes trying to escape the session: one
// in a new session, one ignoring SIGHUP, one orphaned. Each is a `sleep`
// with its own marker argument so /proc can find it.
inline std::string escaping_tree_commands(const std::string& own_session, const std::string& ignores_hup,
                                          const std::string& orphan) {
  return "setsid sleep " + own_session + " &\n" +            //
         "sh -c \"trap '' HUP; sleep " + ignores_hup + "; :\" &\n" +  //
         "(sleep " + orphan + " &)\n";
}

}  // namespace tovik::test_support
