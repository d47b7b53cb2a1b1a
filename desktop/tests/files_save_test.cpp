/*
 * Tests saving to disk: name cleaning, the hidden part-file name, and the save_begin, save_write,
 * save_finish and save_abort commands. A save writes into a hidden .tovel-part file beside the
 * destination and replaces the destination only at finish, after the download mark is set on the
 * part file. Each write carries the save id and an offset in headers and must arrive in order, and
 * a bad write is refused without closing the save. The 2 GB limit is checked on a Saves table
 * directly with reserved, untouched memory, and on Linux the origin attribute is checked on a real
 * file.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/xattr.h>
#endif

#include <fstream>

#include "files/save_name.hpp"
#include "files/saves.hpp"
#include "host_services_host.hpp"
#ifndef _WIN32
#include "platform/linux/xattr_download_mark.hpp"
#endif

namespace tovel::files {
namespace {

using testing::ServicesHost;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file reads as empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists leftover part files, which would show a save that did not clean up after itself.
std::vector<std::string> hidden_parts(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".tovel-part")) out.push_back(name);
  }
  return out;
}

TEST(SaveName, Sanitising) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"../a/b:c?.pdf", "bc.pdf"},
      {"C:\\Users\\x\\report.docx", "report.docx"},
      {"...", "Tovel file"},
      {"   ", "Tovel file"},
      {". . ", "Tovel file"},
      {". hidden.txt", "hidden.txt"},
      {"ends with a dot.", "ends with a dot."},
      {"  spaced  name.txt \t", "spaced  name.txt"},
      {"tab\there\x01\x7f.txt", "tabhere.txt"},
      {"a\"b*c<d>e|f.txt", "abcdef.txt"},
      {"\xc2\x85\xc2\xa0x\xe3\x80\x80", "x"},        // U+0085 removed, U+00A0 and U+3000 trimmed
      {"caf\xc3\xa9 \xf0\x9f\x8e\xac.mp4", "caf\xc3\xa9 \xf0\x9f\x8e\xac.mp4"},
      {"bad\xff\xfe utf8.bin", "bad utf8.bin"},
      {"", "Tovel file"},
      {"dir/", "Tovel file"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
  // Names longer than 200 characters are cut to 200.
  EXPECT_EQ(sanitize_file_name(std::string(300, 'n')), std::string(200, 'n'));
  // Characters, not bytes, are counted.
  std::string wide;
  // 250 two-byte characters are cut to 200 characters, which is 400 bytes.
  for (int i = 0; i < 250; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(sanitize_file_name(wide).size(), 400u);
}

TEST(SaveName, TheHiddenFileStaysWithinTheNameLimit) {
  const std::string id(32, 'a');
  // The part file is the name with a leading dot, followed by the 32-character id and .tovel-part.
  EXPECT_EQ(temporary_path("/d/report.pdf", id), fs::path("/d/.report.pdf." + id + ".tovel-part"));
  const auto long_name = temporary_path("/d/" + std::string(250, 'x'), id).filename().string();
  // With a 250-character name the base is shortened to stay within 255 bytes, while the id suffix
  // is kept whole.
  EXPECT_LE(long_name.size(), 255u);
  EXPECT_TRUE(long_name.ends_with("." + id + ".tovel-part"));
  std::string accents;
  // 120 two-byte characters are 240 bytes; adding the dot and the 44-byte suffix gives 285 bytes,
  // so the base must be cut to at most 210 bytes, 105 characters.
  for (int i = 0; i < 120; ++i) accents += "\xc3\xa9";
  const auto cut = temporary_path("/d/" + accents, id).filename().string();
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(sanitize_file_name(cut), cut.substr(1));  // still whole UTF-8 characters
}

struct SaveTest : ::testing::Test {
  ServicesHost h;
  fs::path dest = h.data.path / "saved.bin";

  // The dialog always answers dest whatever name is suggested; the id comes back as a string, or
  // as empty when save_begin gave none.
  std::string begin(const std::string& name = "saved.bin") {
    h.dialog.next = dest;
    auto id = h.call("save_begin", {{"name", name}}).json();
    return id.is_string() ? id.get<std::string>() : "";
  }
  // An empty id or offset leaves that header out, so the replies to a missing header can be
  // tested.
  testing::Awaited write(const std::string& id, const std::string& offset, const std::string& body) {
    RequestHeaders headers;
    if (!id.empty()) headers.add("x-tovel-save", id);
    if (!offset.empty()) headers.add("x-tovel-offset", offset);
    return h.raw("save_write", Bytes(body.begin(), body.end()), headers);
  }
};

TEST_F(SaveTest, AWholeSaveLandsOnlyAtFinish) {
  std::ofstream(dest) << "the old file";
  const auto id = begin("../x/My: file?.bin");
  // Ids are 32 characters long.
  ASSERT_EQ(id.size(), 32u);
  // The suggested name is cleaned before the dialog sees it, losing the path, the colon and the
  // question mark.
  EXPECT_EQ(h.dialog.suggested.back(), "My file.bin");
  const auto part = h.data.path / (".saved.bin." + id + ".tovel-part");
  EXPECT_TRUE(fs::exists(part));

  EXPECT_EQ(write(id, "0", "hello ").json(), nullptr);
  // A leading plus sign is accepted: +6 equals the 6 bytes written so far.
  EXPECT_EQ(write(id, "+6", "world").json(), nullptr);
  EXPECT_EQ(read_file(dest), "the old file");  // untouched until the end
  EXPECT_EQ(h.call("save_finish", {{"id", id}, {"size", 11}}).json(), nullptr);
  EXPECT_EQ(read_file(dest), "hello world");
  EXPECT_FALSE(fs::exists(part));
  ASSERT_EQ(h.mark.marked.size(), 1u);
  EXPECT_EQ(h.mark.marked[0], part);  // marked before it took the destination's name
  // After finish the id is gone, so both a later write and a second finish get the stopped reply.
  EXPECT_EQ(write(id, "11", "late").failure_text(), "That save has stopped.");
  EXPECT_EQ(h.call("save_finish", {{"id", id}, {"size", 11}}).failure_text(), "That save has stopped.");
}

TEST_F(SaveTest, OutOfOrderOversizeAndMalformedWritesLeaveTheSaveOpen) {
  const auto id = begin();
  // 4194304 lies past the 0 bytes written so far, so it is out of order.
  EXPECT_EQ(write(id, "4194304", "x").failure_text(), "Parts of this file arrived out of order.");
  EXPECT_EQ(write(id, "", "x").failure_text(), "Tovel could not read that file.");
  EXPECT_EQ(write(id, "1x", "x").failure_text(), "Tovel could not read that file.");
  // A missing or unknown id gets the same reply as a finished save.
  EXPECT_EQ(write("", "0", "x").failure_text(), "That save has stopped.");
  EXPECT_EQ(write(std::string(32, 'f'), "0", "x").failure_text(), "That save has stopped.");
  EXPECT_EQ(write(id, "0", "abc").json(), nullptr);
  // Offsets must equal the bytes written so far, so offset 0 again after 3 bytes is out of order.
  EXPECT_EQ(write(id, "0", "abc").failure_text(), "Parts of this file arrived out of order.");
  // The size limit is checked against the announced offset without writing anything.
  EXPECT_EQ(write(id, "3", "").json(), nullptr);
  EXPECT_EQ(h.call("save_finish", {{"id", id}, {"size", 3}}).json(), nullptr);
  EXPECT_EQ(read_file(dest), "abc");
}

TEST_F(SaveTest, TheTwoGigabyteLimit) {
  // Drive the table directly with a sparse file so the test does not write 2 GiB.
  testing::RecordingMark mark;
  // Drives Saves without the host, with its own recording mark.
  Saves saves(mark);
  auto begun = saves.begin(dest);
  const auto id = std::get<std::string>(begun);
  const Bytes one(1, 'z');
  // One byte written, so the next offset is 1.
  EXPECT_FALSE(saves.write(id, 0, one));
  // A 2 GiB body that is never touched: reserved address space, no memory behind it.
#ifdef _WIN32
  void* huge = ::VirtualAlloc(nullptr, kMaxFileBytes, MEM_RESERVE, PAGE_READONLY);
  ASSERT_NE(huge, nullptr);
#else
  void* huge = ::mmap(nullptr, kMaxFileBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(huge, MAP_FAILED);
#endif
  const std::span<const std::uint8_t> body(static_cast<const std::uint8_t*>(huge), kMaxFileBytes);
  // Offset 1 plus kMaxFileBytes bytes is one past the limit; value_or turns an unexpected success
  // into an empty text, so it shows as a mismatch.
  EXPECT_EQ(saves.write(id, 1, body).value_or(Failure{""}).text, "Files can be up to 2 GB.");
#ifdef _WIN32
  ::VirtualFree(huge, 0, MEM_RELEASE);
#else
  ::munmap(huge, kMaxFileBytes);
#endif
  // abort removes the part file, as the next check confirms.
  saves.abort(id);
  EXPECT_TRUE(hidden_parts(h.data.path).empty());
}

TEST_F(SaveTest, AnIncompleteFinishOrAnAbortLeavesNothingBehind) {
  std::ofstream(dest) << "keep me";
  const auto id = begin();
  write(id, "0", "12345").json();
  // A size of 6 after 5 written bytes fails the finish, removes the part file and keeps the old
  // destination.
  EXPECT_EQ(h.call("save_finish", {{"id", id}, {"size", 6}}).failure_text(),
            "The file did not download completely, so it was not saved. Try again.");
  EXPECT_TRUE(hidden_parts(h.data.path).empty());
  EXPECT_EQ(read_file(dest), "keep me");

  const auto id2 = begin();
  write(id2, "0", "12345").json();
  EXPECT_EQ(h.call("save_abort", {{"id", id2}}).json(), nullptr);
  EXPECT_EQ(h.call("save_abort", {{"id", id2}}).json(), nullptr);  // unknown ids are fine
  EXPECT_TRUE(hidden_parts(h.data.path).empty());
  EXPECT_EQ(read_file(dest), "keep me");
}

TEST_F(SaveTest, TheDialogsAnswers) {
  // The fake dialog's next answer picks each outcome; a cancel answers null, not a failure.
  h.dialog.next = platform::SaveCancelled{};
  EXPECT_EQ(h.call("save_begin", {{"name", "a.txt"}}).json(), nullptr);
  h.dialog.next = platform::SaveNotLocal{};
  EXPECT_EQ(h.call("save_begin", {{"name", "a.txt"}}).failure_text(), "Tovel cannot save to that place.");
  h.dialog.next = h.data.path / "no such folder" / "a.txt";
  // The part file cannot be created in a folder that does not exist, so begin fails with the
  // system's error text appended.
  const auto text = h.call("save_begin", {{"name", "a.txt"}}).failure_text();
  // The reason is the system's own sentence.
#ifdef _WIN32
  EXPECT_EQ(text, "Tovel cannot save to that place: The system cannot find the path specified.");
#else
  EXPECT_EQ(text, "Tovel cannot save to that place: No such file or directory");
#endif
  EXPECT_EQ(h.call("save_begin", {}).failure_text(), "The command save_begin is missing its argument name.");
}

#ifndef _WIN32
TEST(DownloadMark, WritesTheOriginWhereTheFileSystemKeepsAttributes) {
  testing::TempDir dir;
  const auto file = dir.path / "f";
  std::ofstream(file) << "x";
  // Probe: some file systems used for temporary folders keep no user attributes.
  if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  linux_os::XattrDownloadMark("https://tovel.example").mark(file);
  char value[64] = {};
  // The origin is stored under user.xdg.origin.url; a failed read returns -1, which is read as an
  // empty value.
  const auto n = ::getxattr(file.c_str(), "user.xdg.origin.url", value, sizeof value);
  EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "https://tovel.example");
}
#endif

}  // namespace
}  // namespace tovel::files
