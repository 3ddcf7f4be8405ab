// The program entry of tavd-bin: runs the start-up sequence and ends the
// process with its exit code. Never returns.
#pragma once

namespace TavServer {
[[noreturn]] void TavdMain(int argc, char** argv);
}
