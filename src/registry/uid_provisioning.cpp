// (being written)
#include "registry/uid_provisioning.h"
int gettutkuid(char*, std::string_view) { return -1; }
int changeTutkUidFun(char*, std::string_view) { return -1; }
