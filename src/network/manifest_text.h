// The release manifests as text, shared by the launcher and the release tool, which writes them.
//
// A manifest is a plain text on the release server: line 1 is a version, line 2 a download URL,
// anything after is ignored. Lines end at line feeds; each of the two lines is trimmed of the six
// ASCII white-space characters at both ends, so CR LF files read like LF files. Versions are
// opaque texts compared byte for byte: any difference, up or down, asks for an update.
// Pure functions: no I/O.
#pragma once

#include <string>
#include <string_view>

// Where the manifests are, below the release server's base address.
inline constexpr std::string_view kLauncherManifestPath = "/core/LauncherRelease.txt";
inline constexpr std::string_view kZelkManifestPath = "/core/ZelkRelease.txt";

// Removes space, tab, line feed, vertical tab, form feed and carriage return (and nothing else)
// from both ends.   "  6 \r" -> "6"    "a b" -> "a b"
std::string_view TrimAsciiWhitespace(std::string_view text);
// Line 1 of a manifest: the bytes before the first line feed, or the whole text. Untrimmed.
std::string_view ManifestLine1(std::string_view manifest);
// Line 2: the bytes after the first line feed up to the next one or the end; empty when there is
// no line feed. Untrimmed.
std::string_view ManifestLine2(std::string_view manifest);
// Line 3, the same way: after the second line feed. Only a launcher built with a release public
// key reads it (network/release_signature.h).
std::string_view ManifestLine3(std::string_view manifest);
// Line 4, the same way: the signed patch list of a keyed application release
// (network/release_signature.h). Launchers before it never read it.
std::string_view ManifestLine4(std::string_view manifest);
// The first line of a file's content as text mode reads it (version.txt, a sequence file): up to
// the first line feed, without a carriage return directly before that line feed; otherwise
// untrimmed.
//   "1.2.3\r\n" -> "1.2.3"    "1.2.3 \n" -> "1.2.3 "    "" -> ""
std::string FirstTextLine(std::string_view content);
