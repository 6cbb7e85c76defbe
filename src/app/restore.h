// Putting back what a run removed, from the backups its record names.
#pragma once

// drel --restore: every file (and service key) that the last scan run of the
// record removed is put back where it was, never over something that is
// there now. Prints one line per item; returns the exit code: 0 when
// everything was put back, 1 when there is no record to restore from, 4 when
// anything could not be put back.
int RunRestore();
