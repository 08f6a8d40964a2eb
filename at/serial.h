#pragma once
// Serial AT channel: one command out, one reply back, over a tty with an exclusive flock.
#include <string>

// The AT channel contract: 0 when at least one byte of reply arrived; -1 when the port cannot
// be opened/set up, no byte arrived, or the command exceeds 125 characters; -2 when the
// port's lock was not obtained. reply is cut to size-1 bytes (size <= 0 means 4096).
int send_command(const std::string& device, const std::string& command, std::string& reply,
                 int size);

// Serial port layer.
int uartOpen(const char* path, int baud, int flow_control, int timeout_ms);
int MyuartClose(int fd);
int MyflushIoBuffer(int fd);
int MyuartTxNonBlocking(int fd, int length, const char* bytes);
int MyuartRxExpires(int fd, int length, char* buffer, int timeout_ms);
