// The REST functions that encipher or decipher a caller's text with the
// deployment's TEA, AES and RSA settings. Main thread: the dispatcher calls
// them; they keep no state.
#pragma once

#include <string>
#include <string_view>

int teaEncodeFun(char* out, std::string_view params);          // fixed buffer
int teaDecodeFun(char* out, std::string_view params);          // fixed buffer
int aesEncodeFun(std::string& out, std::string_view params);   // growable
int aesDecodeFun(std::string& out, std::string_view params);   // growable
int rsaEncodeFun(std::string& out, std::string_view params);   // growable
int rsaDecodeFun(std::string& out, std::string_view params);   // growable
