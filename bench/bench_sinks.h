// The descriptors every contender writes to, the same for all of them.
#pragma once

namespace sayhello::bench {

enum class SinkKind { kDevNull, kRegularFile, kDrainedPipe };

const char* SinkName(SinkKind kind);

// The descriptor for kind, opened on first use and kept for the whole run: a
// regular file is an unlinked temporary file; a pipe is drained by a reader
// thread of its own.
int SinkDescriptor(SinkKind kind);

// Empties the regular file so a long run does not fill the disk; no effect on
// the other kinds.
void RewindSink(SinkKind kind);

}  // namespace sayhello::bench
