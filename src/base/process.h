// Makes the process safe to hold a secret and to print.
#pragma once

// No core dump, write errors instead of SIGPIPE, and standard streams that a
// closed descriptor cannot alias (a write to one closed at start fails
// instead).
void guardProcess();
