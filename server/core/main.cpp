// Entry point of tavd-bin.
#include "server/core/Tavd.h"

int main(int argc, char** argv) { TavServer::TavdMain(argc, argv); }
