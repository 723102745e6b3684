// The routines of start-up: the pid file, the banner, the certificate
// directories, the interface address and the daemon's serial number.
#pragma once

#include <cstdint>

// The addresses of one network interface, as read by get_lan_info.
struct lan_info {
  uint8_t mac[6];      // hardware address, first byte first; zero when unknown
  char mac_text[20];   // "%02X:%02X:%02X:%02X:%02X:%02X"
  uint16_t dhcp;       // always 1
  char ip[16];         // dotted quad, "0.0.0.0" when it cannot be read
  char netmask[16];
  char broadcast[16];
};

// The interface record of "eth0", filled once at start-up.
extern lan_info mylan;

// The program version shown in the banner.
inline constexpr const char* kProgramVersion = "1.3.00-20220407-001036";

// Claims the pid file `path` for this process: locks it (flock, held for
// the life of the process) and writes the process id and a newline. When the
// file cannot be opened, prints why on stderr and aborts: a daemon that
// cannot claim its pid file must not run unnoticed. When another process
// holds the lock, prints "quenlix already running (pid N)" on stderr and
// exits with status 1, having changed nothing.
void pidfile_write(const char* path);

// Removes the pid file this process claimed, if any, and lets its lock go.
void pidfile_remove();

// Prints the start-up banner to stdout.
void show_program_ver();

// Creates every missing directory along `path` with mode 0755. 0 when all of
// them exist afterwards, -1 when one cannot be created or the path is longer
// than 262 characters.
int CreateDir(const char* path);

// Reads the address, netmask, broadcast and hardware address of interface
// `name` into `record` and logs them. The queries go through an ordinary
// IPv4 datagram socket, so no privilege is needed. -1 (record unchanged)
// when no socket could be opened, else 0; a failed query prints its error
// and leaves that value at zero.
int get_lan_info(const char* name, lan_info* record);

// Writes the daemon's serial number, "20001" and the last four bytes of `mac`
// in upper-case hex (13 characters), into `serial_no`.
void derive_serial_no(const uint8_t (&mac)[6], char (&serial_no)[16]);
