// (being written)
#include "cipher/encrypt.h"
int teaEncodeFun(char*, std::string_view) { return -1; }
int teaDecodeFun(char*, std::string_view) { return -1; }
int aesEncodeFun(std::string&, std::string_view) { return -1; }
int aesDecodeFun(std::string&, std::string_view) { return -1; }
int rsaEncodeFun(std::string&, std::string_view) { return -1; }
int rsaDecodeFun(std::string&, std::string_view) { return -1; }
