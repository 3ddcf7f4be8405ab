// The usage text, printed unchanged: operators and scripts know it word for word,
// including options it lists that the parser does not take.
#pragma once

namespace TavServer {

// The %s in the first line stands for the program name: the command line tests expect "Usage:
// tavd-bin [options]" there. Whoever adds a literal percent sign must mind that the text serves as
// a format. The raw string keeps quotes, line breaks and column spacing as typed, so an indent
// here shows up in the output. The text starts right behind the opening parenthesis and ends with
// one line break after the --help line; the tests compare both ends exactly, along with two lines
// from the middle, so a change to those has to be made in CommandLineTest.cpp too.
inline constexpr const char* kUsageText = R"USAGE(Usage: %s [options]
options:
  -d <file>                specify alternate database file
  -r                       re-initialize the database, removing previous contents
  --sirexport <port>       SIREX server listen on port <port> (negative values for non-SSL)
  --mdvport <port>[,<port>,...]  MDV update listen on given ports
  --mdvsport <port>[,<port>,...] Secure MDV update listen on given ports
  --daemon                 run as a daemon (background self, disconnect stdio)
  --logstdio               run stdio to logs as though daemonized
  --pidfile <f>            record pid in given file <f>
  --coreconfig <f>         read kernix (i.e. logging) config from file
  --dumpconfig <f>         List config options to a file
  --stdoutlog              File to dump output of stdout/stderr into (daemon mode only)

  --fake-diskops           prevent IOs from entering TAV storage stack
                           Useful for testing network throughput.
  --fake-diskio            fake all storage IOs.
                           Used for testing the TAV storage stack without
                           actually issuing IOs to the underlying storage

  --print-sirex-ver        Print the SIREX interface version and exit
  --print-mdv-ver          Print the MDV interface version and exit
  --print-build-num        Print the build number

  --testmode-initonly      Only run through initialization, then exit
  --testmode-bumpalloc     Run the 'BumpAlloc' unit tests
  --testmode-path          Run the 'Path' unit tests
  --testmode-dbengine      Run the 'DbEngine' unit tests
  --testmode-taverror      Run the 'TavError' unit tests
  --testmode-timestamp     Run the 'Timestamp' unit tests
  --testmode-reqlock       Run the 'RequestLock' unit tests
  --testmode-storage <f>   Run the remote storage test, with config
                           in file <f>
  --testmode-qcfprocessor  Run the 'QcfProcessor' unit tests
  --testmode-retention     Run the 'RetentionPolicy' unit tests
  --testmode-dsmoidmap     Run the 'DatastoreMoIdMap' unit tests
  --testmode-orvservice    Run the 'orvServiceVersions' unit tests
  --testmode-statsvc       Run the 'StatSvc' unit tests
  --testmode-memorycontrol Run the 'IoMemoryControl' unit tests
  --testmode-mappingdb     Run the 'MappingDb' unit tests
  --testmode-mapcache      Run the 'GroupMapCache' unit tests
  --testmode-cleanupindex  Run the 'CleanupIndex' unit tests
  --testmode-distdb        Run the 'DistDb' unit tests
  --testmode-fsdisk        Run the 'FileSystemDisk' unit tests
  --testmode-scheduler     Run the replication scheduler unit tests
  --testmode-snapcookie    Run the snapshot cookie support unit tests
  --testmode-transportapi  Run the transport service API unit tests
  --testmode-dscontrol <disk1>,<disk2>,<diskN>
                           Run the 'DatastoreIoControl' unit tests
  --testdatastore          Name of datastore to use in tests
  --testmode-mirror-combine "<child>,<parent>"
                           Tests combine using SKmover mirror driver
  --testmode-mirror-copy   "<source>,<target>"
                           Tests qmmirror copy from linked clone disk
  --stressopt              Set stressopt (expects NAME=NUM)

  --crashme-panic          Test Panic path
  --crashme-tavassert      Test TavAssert/TavRequire failure
  --crashme-assert         Test ASSERT failure
  --crashme-terminate      Test C++ exception error termination
  --crashme-throwstd       Test unhandled std::runtime_error
  --crashme-throwknx       Test unhandled Kernix::Exception
  --crashme-throwtav       Test unhandled TavException
  --crashme-nullptr        Test null pointer dereference
  --crashme-memoverflow    Test memory overflow
  --crashme-stackoverflow  Test stack overflow
  --crashme-memcorrupt     Test memory corruption
  --crashme-memallocate    Test over-allocation

  --help                   show this help
)USAGE";

} // namespace TavServer
