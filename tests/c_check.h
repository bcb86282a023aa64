/* The C clients' check: a failed condition is counted and reported with
 * its place and a printf-style message, and the client goes on, so that one
 * run shows every failure; main returns whether `failures` stayed 0. */
#ifndef QUENLOR_TESTS_C_CHECK_H_
#define QUENLOR_TESTS_C_CHECK_H_

#include <stdio.h>

static int failures = 0;

#define CHECK(cond, ...)                                            \
  do {                                                              \
    if (!(cond)) {                                                  \
      ++failures;                                                   \
      fprintf(stderr, "%s:%d: check failed: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                                 \
      fprintf(stderr, "\n");                                        \
    }                                                               \
  } while (0)

#endif /* QUENLOR_TESTS_C_CHECK_H_ */
