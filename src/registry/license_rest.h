// The REST functions over the identity table: batch import, listing, query
// and delete. Each appends its data text to the growable output.
#pragma once

#include <string>
#include <string_view>

int batchUpdatelicenseFun(std::string& out, std::string_view params);
int licenseQueryallFun(std::string& out, std::string_view params);
int licenseQueryFun(std::string& out, std::string_view params);
int licenseDeleteFun(std::string& out, std::string_view params);
