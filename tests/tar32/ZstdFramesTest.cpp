// zstd files of several frames, as tools write them: frames with and without a content
// checksum, empty frames, skippable frames, frames that end exactly where the decoder hands
// out a piece. Each checksum is checked: a file whose content does not match it is a data error
// that leaves nothing behind.
#include "TestSupport.h"

using namespace tar32_test;

namespace {

std::string skippable_frame(const std::string& payload) {
    std::string frame = "\x50\x2A\x4D\x18";
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    return frame + payload;
}

class ZstdFrames : public TempDirTest {
  protected:
    // One frame of `content`, written by zstd with `options`.
    std::string frame(const std::string& content, const std::string& options) {
        write_file(m_dir / "part", content);
        std::string text;
        EXPECT_EQ(shell("zstd -q -c " + options + " " + sh(m_dir / "part") + " > " +
                            sh(m_dir / "part.zst"),
                        &text),
                  0)
            << text;
        return read_file(m_dir / "part.zst");
    }
};

TEST_F(ZstdFrames, EveryKindOfFrameInTurnGivesTheWholeContent) {
    const std::size_t piece = 1 << 20; // what the decoder hands out at a time
    struct Part {
        std::string content;
        const char* options;
        bool skippable_before;
    } parts[] = {
        {incompressible(piece, 1), "", true}, // ends where a piece ends
        {"", "", false},                      // an empty frame
        {incompressible(3 * piece + 17, 2), "--no-check", false},
        {std::string(2 * piece, 'z'), "-19", true}, // a few bytes for megabytes
        {incompressible(piece - 1, 3), "", false},
        {"the end", "", true},
    };
    std::string file, expected;
    for (const auto& part : parts) {
        if (part.skippable_before)
            file += skippable_frame(part.content.substr(0, 100));
        file += frame(part.content, part.options);
        expected += part.content;
    }
    write_file(m_dir / "data.zst", file);
    auto result = run_tar(extract_line(m_dir / "data.zst", m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_TRUE(read_file(m_dir / "dest/data") == expected);

    // The same frames holding a tar.
    fs::create_directories(m_dir / "src");
    write_file(m_dir / "src/big", expected);
    write_file(m_dir / "src/small", "small");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../plain.tar big small"), 0);
    std::string tar = read_file(m_dir / "plain.tar");
    std::string split = skippable_frame("x") + frame(tar.substr(0, piece), "") +
                        frame(tar.substr(piece, piece), "--no-check") + skippable_frame("") +
                        frame(tar.substr(2 * piece), "");
    write_file(m_dir / "a.tar.zst", split);
    result = run_tar(extract_line(m_dir / "a.tar.zst", m_dir / "tar-dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(diff_trees(list_tree(m_dir / "src"), list_tree(m_dir / "tar-dest")), "");
}

TEST_F(ZstdFrames, AContentThatDoesNotMatchItsChecksumIsADataError) {
    std::string first = frame(incompressible(400000, 4), "");
    std::string second = frame(incompressible(300000, 5), "");
    struct Damage {
        const char* name;
        std::size_t at; // the byte flipped
    } damages[] = {
        {"data_of_the_first_frame", first.size() / 2},
        {"checksum_of_the_first_frame", first.size() - 2},
        {"data_of_the_last_frame", first.size() + second.size() / 2},
        {"checksum_of_the_last_frame", first.size() + second.size() - 1},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        std::string file = first + second;
        file[damage.at] = static_cast<char>(file[damage.at] ^ 0x10);
        fs::remove_all(m_dir / "dest");
        write_file(m_dir / "data.zst", file);
        auto result = run_tar(extract_line(m_dir / "data.zst", m_dir / "dest"));
        EXPECT_EQ(result.code, TAR32_ERROR_DATA) << result.text;
        EXPECT_EQ(all_names(m_dir / "dest"), std::vector<std::string>{});
    }

    // In a tar: the file whose data is damaged is not left, nor anything temporary.
    fs::create_directories(m_dir / "src");
    write_file(m_dir / "src/file", incompressible(700000, 6));
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../plain.tar file"), 0);
    const std::string tar = frame(read_file(m_dir / "plain.tar"), "");
    for (std::size_t at : {tar.size() / 2, tar.size() - 1}) { // its data, its checksum
        SCOPED_TRACE(at);
        std::string damaged = tar;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        write_file(m_dir / "a.tar.zst", damaged);
        fs::remove_all(m_dir / "tar-dest");
        auto result = run_tar(extract_line(m_dir / "a.tar.zst", m_dir / "tar-dest"));
        EXPECT_EQ(result.code, TAR32_ERROR_DATA) << result.text;
        EXPECT_EQ(all_names(m_dir / "tar-dest"), std::vector<std::string>{});
    }
}

} // namespace
