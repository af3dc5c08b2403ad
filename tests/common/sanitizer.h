// Whether a test program runs under AddressSanitizer or ThreadSanitizer: tests whose cases
// cost far more there (unoptimised code around every memory access) run fewer of them.
#ifndef QVADD_TESTS_COMMON_SANITIZER_H
#define QVADD_TESTS_COMMON_SANITIZER_H

namespace qvtest {

inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

} // namespace qvtest

#endif
