// Gives an end-to-end test program a network and file system view of its
// own, so that its daemon can use port 8090, eth0 and /run while other test
// programs do the same in parallel.
#pragma once

#include <string>

namespace quenlix::test {

// Moves the calling process, which must still be single-threaded, into a new
// user namespace where it is root, with a new network namespace (loopback
// up, nothing else) and a private mount namespace. False, with the reason in
// `why`, when the kernel refuses.
bool enter_private_namespace(std::string& why);

}  // namespace quenlix::test
