/*
 * Keeps each thread's open sessions as a stack linked through outer_, with innermost as its top.
 */
#include "carriers/copy_session.hpp"

namespace kavora::py::carriers {

namespace {
thread_local CopySession* innermost = nullptr;
}  // namespace

CopySession::CopySession() : outer_(innermost) { innermost = this; }

// Sessions must end in reverse order of opening, or innermost would be left on a destroyed one.
CopySession::~CopySession() { innermost = outer_; }

bool CopySession::active() noexcept { return innermost != nullptr; }

CopySession::Map* CopySession::current() noexcept { return innermost ? &innermost->map_ : nullptr; }

}  // namespace kavora::py::carriers
