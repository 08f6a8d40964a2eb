#pragma once
// Pieces shared by the serial and the PCIe tty exchanges.
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace at_channel {

// flock(LOCK_EX | LOCK_NB) tried this often, 1 ms apart (about 3 s), before giving up.
constexpr int kLockAttempts = 3001;

// true once the descriptor's exclusive flock is held.
bool lock_port(int fd);
// "OK" or "ERROR" anywhere in the reply; `from` is where the latest read began, so only the
// new bytes and a word straddling them are searched.
bool has_final(std::string_view reply, size_t from);
// Empty reads to wait for: 360 for the operator scan "AT+COPS=?", which takes long.
int patience(std::string_view command, int normal);
// command, CR LF and NUL into line[room]; the length without the NUL, or -1 when it does not
// fit (nothing is ever cut).
int command_line(std::string_view command, char* line, size_t room);
// Reply bytes a buffer of `size` holds besides its NUL; size <= 0 stands for 4096.
size_t reply_room(int size);
// One read of the port: the bytes read, or <= 0 for none.
using ReadOnce = int (*)(int fd, char* buffer, size_t length);
// Reads the reply into reply until "OK"/"ERROR" shows, room bytes are in, or `patience` reads
// in all gave nothing; after a read that brought bytes but no final word it waits settle_us.
// The number of bytes read.
size_t read_reply(int fd, ReadOnce read_once, std::string& reply, size_t room, int patience,
                  useconds_t settle_us);

}  // namespace at_channel
