// The Windows layer layout: the file tree below a top-level "Files"
// directory, a "Hives" directory beside it, and on every other entry the
// security descriptor PAX record "MSWINDOWS.rawsd". Layers appended to a
// Windows base image are converted to it; layers already in it are left as
// they are.
#pragma once

#include <memory>
#include <string_view>

#include "platform/error.h"
#include "quarrystack/image/layer.h"

namespace quarrystack::windows {

inline constexpr std::string_view kSecurityDescriptorRecord = "MSWINDOWS.rawsd";
// Base64 of a self-relative security descriptor with owner and group
// BUILTIN\Users (S-1-5-32-545) and no access-control lists.
inline constexpr std::string_view kUserOwnerAndGroupSID =
    "AQAAgBQAAAAkAAAAAAAAAAAAAAABAgAAAAAABSAAAAAhAgAAAQIAAAAAAAUgAAAAIQIAAA==";

// The layer itself when it is already in the layout, else its conversion.
platform::Result<std::shared_ptr<image::Layer>> Windows(std::shared_ptr<image::Layer> layer);

// Whether the layer's first "Files" entry is a directory of mode 0555 with
// an extended header of its own; false at the end of the archive. Reads the
// layer only up to that entry.
platform::Result<bool> CheckLayerWindowsPullable(image::Layer& layer);

// Rewrites the layer into the layout in memory: "Files" and "Hives" first,
// every entry renamed below "Files" with the security descriptor record
// added. Gives back `layer` itself as soon as an entry already lies below
// "Files/". The new layer keeps the converted archive in memory and
// compresses it (gzip, level 1) on each opening.
platform::Result<std::shared_ptr<image::Layer>> CreateWindowsLayerFromTarball(std::shared_ptr<image::Layer> layer);

}  // namespace quarrystack::windows
