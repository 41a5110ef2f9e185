#pragma once
// An X server (Xvfb) of one test's own: focus, grabs and the clipboard are per display, and
// ctest runs tests side by side. It picks a free display number itself and is ended by PID.
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace sorvi::testing {

class PrivateXServer {
public:
    // Extra Xvfb arguments, for example {"-extension", "XTEST"} for a server without XTEST.
    explicit PrivateXServer(std::vector<std::string> extra_args = {});
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool ok() const { return !name_.empty(); }
    const std::string& error() const { return error_; }
    // ":<number>"
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string name_;
    std::string error_;
};

}  // namespace sorvi::testing
