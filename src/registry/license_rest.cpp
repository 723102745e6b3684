// (being written)
#include "registry/license_rest.h"
int batchUpdatelicenseFun(std::string&, std::string_view) { return -1; }
int licenseQueryallFun(std::string&, std::string_view) { return -1; }
int licenseQueryFun(std::string&, std::string_view) { return -1; }
int licenseDeleteFun(std::string&, std::string_view) { return -1; }
