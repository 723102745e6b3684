// Values from outside (a client's serial number, CID or file name, a
// device's text) go into log lines through log_escape, so that none can end
// a line and start one of its own making.
#pragma once

#include <string>
#include <string_view>

// `text` with its control characters written out: a line feed as the two
// characters "\n", every other byte below 0x20 as "\xHH" (two upper-case
// hexadecimal digits). Every other byte is copied. Any thread.
std::string log_escape(std::string_view text);
