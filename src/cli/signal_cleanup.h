#pragma once
// What the unwrap tool does on a signal while it writes: the temporary files
// of its outputs are removed, and the process then ends as the signal would
// have ended it (status 128 + the signal's number in a shell). A file-size
// limit (SIGXFSZ) is not fatal: the write fails, and the tool reports it.
// A fault in a mapped file (SIGBUS: one cut short while read) is reported
// as a failed write.
void remove_outputs_on_signals();
