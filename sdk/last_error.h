// The calling thread's reason for its last failed call (qv_last_error).
#pragma once

namespace qv {

// Records reason (a QV_E_* value) for this thread and returns result, so
// that a failing path can say `return fail(QV_E_ARG, -1);`.
int fail(int reason, int result);

} // namespace qv
