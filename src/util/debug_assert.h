// QLV_ASSERT: checks of the invariants that the engine's tables rely on for
// their bounds (a pool index below its limit, a context below its table's
// rows), active in checked builds only.
//
// With QLV_CHECKED defined (the sanitizer and fuzzing builds set it) a
// violated invariant prints its name with the file and line and aborts, so
// that an out-of-range index fails where it happens instead of aliasing
// another entry. Without it the macro compiles to nothing and leaves its
// condition unevaluated: the release engine pays nothing for the checks.
#pragma once

#if defined(QLV_CHECKED)

#include <cstdio>
#include <cstdlib>

namespace qlv {

inline constexpr bool DEBUG_ASSERTIONS = true;

[[noreturn]] inline void debug_assertion_failed(const char* invariant, const char* condition, const char* file,
                                                int line) {
  std::fprintf(stderr, "%s:%d: invariant violated: %s (%s)\n", file, line, invariant, condition);
  std::abort();
}

}  // namespace qlv

#define QLV_ASSERT(condition, invariant) \
  ((condition) ? static_cast<void>(0) : ::qlv::debug_assertion_failed(invariant, #condition, __FILE__, __LINE__))

#else

namespace qlv {
inline constexpr bool DEBUG_ASSERTIONS = false;
}  // namespace qlv

#define QLV_ASSERT(condition, invariant) static_cast<void>(sizeof(condition))

#endif
