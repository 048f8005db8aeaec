// Tests of what a process may not do (write a protected file, replace one in a folder it
// cannot write) mean nothing as root, who may do anything: as root they drop to the
// unprivileged user nobody in a child process, in a folder that user can reach.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "temp_dir.hpp"

namespace testing_support {

// Runs `body` in a child process as the user and group nobody (65534) when this process is
// root, in this process otherwise. Returns the body's exit code; 90 when the child could
// not become nobody, 99 when it did not end normally.
int as_unprivileged(const std::function<int()>& body);

// A fresh folder (mode 0777, removed with the object) that as_unprivileged's body can enter
// and write: under this test's own temporary folder when nobody can reach it, else under the
// first of the system's shared temporary folders (/tmp, /var/tmp, /dev/shm) nobody can reach.
// A private home above the test's temporary folder (mode 0700, as in a CI container whose
// workspace is root's home) keeps nobody out of it. Null when no candidate lets nobody in;
// `why_not` then says which were tried, for the test's skip message.
std::unique_ptr<TempDir> unprivileged_dir(std::string& why_not);

}  // namespace testing_support
