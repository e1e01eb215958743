// Fills the camera's hardware ID into the driver's INF text: the value of
// the CameraHardwareId string that every models line of orvex.inf uses.
#pragma once

#include <string>

// Replaces the value of the CameraHardwareId line (one line, in any case,
// with any spacing around "="), keeping the file's line ending. False when
// the text has no such line.
bool FillInfHardwareId(std::string* inf, const std::string& hardwareId);
