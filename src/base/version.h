// The version this build is, from the project's one place for it.
#pragma once

// "0.5.0"; a source file of its own, generated, so that a new version
// rebuilds that file alone.
extern const char kVersion[];
