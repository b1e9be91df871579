// The byte tools' guard against reading what they write, as cat has: with standard
// output the same regular file as standard input, and input still to read, each block
// written would be read again and the file would grow without end.
#pragma once

// When descriptor 1 is the regular file open as descriptor 0 (same device and inode) and
// descriptor 0's offset lies before that file's end, writes "L'entrada i la sortida son
// el mateix fitxer" on standard error and ends with status 1, having written nothing
// else. In every other case, an empty input among them, returns and changes nothing.
void refuse_reading_own_output();
