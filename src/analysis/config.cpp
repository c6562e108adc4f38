// tervane.analysis.config: the three analysis-service settings.
#include "runtime/runtime.hpp"

namespace tervane::analysis::config {

void body(const Module& m) {
    m.set("API_URL", none());
    m.set("API_KEY", none());
    m.set("ENABLE_API", py_bool(true));
}

}  // namespace tervane::analysis::config
