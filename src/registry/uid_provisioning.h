// How devices get their P2P UID, and how operators exchange the UIDs of two
// devices. Everything here works on s_ldb_handle and runs on the main thread.
#pragma once

#include <string>
#include <string_view>

class block_text;

// REST, fixed buffer: a device asks for its UID with "SerialNo" and "MAC",
// both plain or both TEA texts (a serial longer than 20 characters marks the
// TEA form; blanks in them are read as the '+' URL decoding turned them
// from). Writes {"UID":"<stored AES text>"},"action":"getTutkUID" and
// returns 0, or -1 when the device is unknown, its fields do not decode or
// its UID deciphers to nothing.
int gettutkuid(char* out, std::string_view params);

// The lookup behind gettutkuid, for fields already read (each at most 63
// characters). The texts are taken by value: the TEA form repairs them.
int gettutkuidproc(char* out, std::string serial_no, std::string mac);

// REST, fixed buffer: an operator tool exchanges the UIDs of two devices,
// proving it knows both current ones. Parameters SerialNo1, MAC1, UID1,
// SerialNo2, MAC2, UID2, all TEA texts. The current UIDs are read again
// inside the exchange's savepoint; both records change or neither does.
// 0 with "UID exchange succeeded"; -1 with the reason otherwise.
int changeTutkUidFun(char* out, std::string_view params);

// The console's "switchuid" exchange. `id1` and `id2` are the members of the
// action's data, each "serial,MAC,UID" in plain text (parts may be empty, at
// most 63 characters each). Device 1 gets UID 2 and device 2 gets UID 1,
// provided both records exist and still hold the UIDs the page sent (checked
// inside the exchange's savepoint: a page showing an out-of-date list must
// not give two devices one UID). Both records change or neither does; a
// change is announced with license_table_changed().
//  0: appends {"action":"uidchange","text":"<UID1> & <UID2> Change OK",
//     "data":<plain UID list>}
// -1: a record is missing or holds another UID, or the database refused the
//     exchange; nothing changed. Appends the same reply with the text
//     "<UID1> & <UID2> Change failed" and the list as it stands, so the page
//     shows the failure and an accurate list.
// -2: a text is not exactly three parts of at most 63 characters; nothing is
//     changed and nothing appended (as for a missing member, which the
//     console handles before calling).
int switch_uid(std::string_view id1, std::string_view id2, std::string& reply);

// The data of the console's UID list: every record as [serial, MAC, UID] in
// plain text, "[]" for an empty table, appended to `out`. Returns 1.
int uid_list(std::string& out);
// The same into blocks (the greeting of a page that lists the whole fleet).
int uid_list(block_text& out);
