#pragma once

namespace cmd {
// Runs the command line; returns only on success.
void Execute(int argc, char** argv);
}  // namespace cmd
