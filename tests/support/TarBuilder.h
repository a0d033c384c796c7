// Tar archives built by Python's tarfile from a few statements, for the tests that need entries
// no real tree gives: names that climb out, links that lead anywhere, fields that lie.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

/// Writes `archive` from Python statements that add members to `t` (a TarFile in pax format
/// unless the statements change `t.format`), with helpers:
///   f(name, data=b'evil', mode=0o644), d(name), l(name, target), h(name, target),
///   special(name, type), and raw(name, data, size_field=None, type=b'0', linkname=b'') that
///   appends a ustar header of its own making (the size field may lie; the checksum is right)
///   followed by `data` padded to a block; end() writes the end marker after raw members.
/// Names may be str or bytes. Fails the test when Python fails.
void build_archive(const std::filesystem::path& archive, const std::string& statements);

} // namespace test_support
