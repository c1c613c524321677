#pragma once

// The faces built into the program, made known to fontconfig so that pango can pick them by family name.

typedef struct _FcConfig FcConfig;

namespace helper::x11 {

// The configuration that holds the built-in faces, registered once per process on the first call; null when
// the build has none or they could not be registered, and text then falls back to the system's faces. Font maps
// made before the first call do not see the faces: they read fontconfig's list once.
FcConfig* builtin_faces_config();

}  // namespace helper::x11
