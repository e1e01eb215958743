// Adjustment files: the record's 1924-byte image on disk, the names the
// file actions check and derive, and reading and writing such a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/AdjustmentRecord.h"

constexpr std::size_t AdjustmentFileSize = ItemCount * 4;

using AdjustmentImage = std::array<std::uint8_t, AdjustmentFileSize>;

// The record as the file holds it: each value little-endian, in item order,
// whatever the host's byte order.
AdjustmentImage EncodeAdjustmentImage(const AdjustmentRecord& record);
AdjustmentRecord DecodeAdjustmentImage(const AdjustmentImage& image);

// The extension of the last component of path: from its last dot on, the dot
// included; empty when that component has no dot.
std::string FileExtension(const std::string& path);

// True when the extension is exactly ".adj" (lower case, nothing after it).
bool HasAdjustmentExtension(const std::string& path);

// The backup name of a replaced file, beside it in the same folder: the last
// component without its extension, followed by ".BAK" (cam.old.adj ->
// cam.old.BAK).
std::string BackupPath(const std::string& path);

// True when path names an existing file that is not a folder.
bool RegularFileExists(const std::string& path);

enum class FileReadResult { Ok, OpenFailed, WrongSize };

// Reads the file at path into record. The file must hold exactly 1924 bytes;
// on any failure record is left as it was.
FileReadResult ReadAdjustmentFile(const std::string& path, AdjustmentRecord& record);

// SavedNotFlushed: the new file is in place (and any backup made), but the
// folder could not be flushed to disk, so a crash before the system writes
// it may still bring the old name's file back. The file is saved.
enum class FileWriteResult { Ok, CreateFailed, WriteFailed, SavedNotFlushed };

// True when the file holds the record: Ok or SavedNotFlushed.
inline bool FileSaved(FileWriteResult result)
{
    return result == FileWriteResult::Ok || result == FileWriteResult::SavedNotFlushed;
}

// Moves the existing file at path to BackupPath(path) unless a file of that
// name exists already. Returns true when the file was moved.
bool BackUpReplacedFile(const std::string& path);

// Saves the record at path so that a failure at any step loses nothing:
// the image goes to a new temporary file beside path and is flushed to disk;
// only then is a replaced file backed up (BackUpReplacedFile's rule) and the
// temporary file renamed over path, and the folder flushed. On failure the
// temporary file is removed, path keeps its old bytes and any backup is as
// it was (a backup made by this save is moved back). A folder flush that
// fails after the rename gives SavedNotFlushed. The calls go through
// CurrentFileSystem().
FileWriteResult SaveAdjustmentFile(const std::string& path, const AdjustmentRecord& record);
