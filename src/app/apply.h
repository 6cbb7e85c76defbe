// Applying a reviewed plan: the detections of a record (or lines cut out of
// one) removed exactly, each only while it is still what was detected.
#pragma once

// drel --apply PLAN: reads the plan's detection entries, refuses the whole
// plan when it is not a record's lines, names a run that the record does not
// hold, lists an item twice or comes from another machine (unless
// --any-host); then, after the pause, backs up and removes each item that is
// still the same (a file: its absolute path, volume and file id, size and
// SHA-256; a service: its key and the SHA-256 of its tree), with the usual
// record. Scans nothing. Returns 0 when every item was removed, 1 when the
// plan was refused (nothing removed), 4 when any item was not removed.
int RunApply();
