// FeatureSwitch: the host's table of platform feature switches, as the
// server reads it. Which features a host has is the platform's matter; the
// server only asks whether a named switch is on.
//
// Contract the system relies on:
//  - A switch is named by text; a name the table does not hold is off.
//  - A read sees every change made before it; a switch does not change
//    while the host runs, except through FeatureSwitch_Set.
//  - FeatureSwitch_Set stands for the host's administration turning a
//    feature on or off (tests and simulators).
//  - The host's table starts as the names listed in the file
//    /etc/korvan/featureSwitches below the host root (platform/helpers/
//    HostRoot.h), one per line; blank lines and lines starting with '#' are
//    skipped. The file is read once, at the first call; a missing file is an
//    empty table.
//  - All functions are safe on any thread.
#pragma once

// The switch of the replication server's source side (the policy engine,
// the transport and the host's data-protection connections).
#define FEATURE_SWITCH_SOURCE_SIDE "tavd.sourceSide"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the switch is on, else 0. REQUIRES: name is not null.
int FeatureSwitch_IsOn(const char* name);

// REQUIRES: name is not null.
void FeatureSwitch_Set(const char* name, int on);

#ifdef __cplusplus
}
#endif
