// Every end-to-end test program starts here: first into a private namespace,
// while the process is still single-threaded, then the tests.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "test_namespace.h"

int main(int argc, char** argv) {
  std::string why;
  if (!quenlix::test::enter_private_namespace(why)) {
    fprintf(stderr, "cannot enter a private namespace: %s\n", why.c_str());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
