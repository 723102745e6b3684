// The REST functions that tell devices the MD5 fingerprints of the current
// push certificates. Each writes its answer into the 2048-byte output of a
// fixed-buffer REST function, ignores its parameters and never fails.
#pragma once

#include <string_view>

int getiospemchecksum(char* out, std::string_view params);
int getiosnotifipemchecksum(char* out, std::string_view params);
int gettirsakeiospemchecksum(char* out, std::string_view params);
int gettirsavaiospemchecksum(char* out, std::string_view params);
int gettirsakeiosntpemchecksum(char* out, std::string_view params);
int gettirsavaiosntpemchecksum(char* out, std::string_view params);
int getmoslikeiospemchecksum(char* out, std::string_view params);
int getmoslivaiospemchecksum(char* out, std::string_view params);
int getmoslikeiosntpemchecksum(char* out, std::string_view params);
int getmoslivaiosntpemchecksum(char* out, std::string_view params);
int getallpemchecksum(char* out, std::string_view params);
