#include "Unit1.h"

#include "Texts.h"
#include "tar32/Tar32.h"
#include "win32/FileFind.h"
#include "win32/Messages.h"
#include "win32/Paths.h"
#include "zkArchieverTAR.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

TForm1* Form1 = nullptr;

namespace {

// The form's stored layout. Left and Top are the designer's place, which the centring at the
// first showing replaces. Scaled is off: sizes are pixels, whatever the screen's resolution, and
// the anchors keep the margins of the design client size 284 x 112.
struct FormLayout {
    int left, top;
    TBorderIcons border_icons;
    const char16_t* caption;
    int client_height, client_width;
    TColor color;
    TFontCharset font_charset;
    TColor font_color;
    int font_height;
    const char16_t* font_name;
    TFontStyles font_style;
    TPosition position;
};

constexpr FormLayout k_form = {
    438,       243,       {biSystemMenu},   u"Form1",     112,
    284,       clBtnFace, DEFAULT_CHARSET,  clWindowText, -11,
    u"Tahoma", {},        poMainFormCenter,
};

struct ButtonLayout {
    TButton* TForm1::*field;
    const char16_t* name;
    int left, top, width, height;
    const char16_t* caption;
    int tab_order;
    void (TForm1::*on_click)(TObject* Sender);
};

constexpr ButtonLayout k_buttons[] = {
    {&TForm1::Button1, u"Button1", 8, 8, 75, 25, u"圧縮", 0, &TForm1::Button1Click},
    {&TForm1::Button2, u"Button2", 8, 35, 75, 25, u"解凍", 1, &TForm1::Button2Click},
};

struct ProgressBarLayout {
    const char16_t* name;
    int left, top, width, height;
    TAnchors anchors;
    int tab_order;
};

constexpr ProgressBarLayout k_progress_bar = {
    u"ProgressBar1", 5, 91, 273, 17, {akLeft, akRight, akBottom}, 2,
};

void apply_form_layout(TForm1& form) {
    form.SetLeft(k_form.left);
    form.SetTop(k_form.top);
    form.SetBorderIcons(k_form.border_icons);
    form.SetCaption(k_form.caption);
    form.SetClientHeight(k_form.client_height);
    form.SetClientWidth(k_form.client_width);
    form.SetColor(k_form.color);
    TFont font;
    font.Charset = k_form.font_charset;
    font.Color = k_form.font_color;
    font.Height = k_form.font_height;
    font.Name = k_form.font_name;
    font.Style = k_form.font_style;
    form.SetFont(font);
    form.SetPosition(k_form.position);
}

void create_button(TForm1& form, const ButtonLayout& layout) {
    TButton* button = new TButton(&form);
    form.*layout.field = button;
    button->SetName(layout.name);
    button->SetParent(&form);
    button->SetBounds(layout.left, layout.top, layout.width, layout.height);
    button->SetCaption(layout.caption);
    button->SetTabOrder(layout.tab_order);
    auto handler = layout.on_click;
    button->SetOnClick([&form, handler](TObject* Sender) { (form.*handler)(Sender); });
}

TProgressBar* create_progress_bar(TForm1& form, const ProgressBarLayout& layout) {
    TProgressBar* bar = new TProgressBar(&form);
    bar->SetName(layout.name);
    bar->SetParent(&form);
    bar->SetBounds(layout.left, layout.top, layout.width, layout.height);
    bar->SetAnchors(layout.anchors);
    bar->SetTabOrder(layout.tab_order);
    return bar;
}

// The archive that the compress command writes, and the folder both commands work in.
constexpr char16_t k_temp_folder[] = u"Temp";
constexpr char16_t k_archive_name[] = u"Test.tar.gz";

// The open dialog's filter: the five kinds the program was made for, then the other formats the
// archiver library reads, then every file (the library tells a format by its content).
const char16_t k_archive_filter[] =
    u"tar (TGZ,TAZ,BZ2) 書庫|*.tgz;*.tar.gz;*.tar.z;*.tar.bz2|"
    u"tar 書庫|*.tar|gz (GZIP) 書庫|*.gz|z 書庫|*.z|"
    u"bz2 (BZIP2) 書庫|*.bz2|"
    u"zip 書庫|*.zip|7z 書庫|*.7z|rar 書庫|*.rar|cpio 書庫|*.cpio|iso (ISO 9660) 書庫|*.iso|"
    u"tar (XZ,ZSTD,LZ4,LZIP,LZMA) 書庫|*.tar.xz;*.txz;*.tar.zst;*.tzst;*.tar.lz4;*.tar.lz;"
    u"*.tar.lzma;*.tlz|"
    u"xz 書庫|*.xz|lzma 書庫|*.lzma|lz (LZIP) 書庫|*.lz|zst (ZSTD) 書庫|*.zst|lz4 書庫|*.lz4|"
    u"すべてのファイル|*.*|";

// The folder walk lists every kind of entry: of the kinds a listing can leave out (hidden,
// system, volume, folder), the mask 0x1FF leaves out none.
constexpr DWORD k_walk_attributes = 0x1FF;
constexpr DWORD k_selectable_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | 0x08 | FILE_ATTRIBUTE_DIRECTORY;

constexpr int k_bar_maximum = 1000;

String with_delimiter(const String& Path) {
    return !Path.empty() && Path.back() == u'/' ? Path : Path + u'/';
}

// The folder of the running program, with its trailing delimiter.
String program_folder() {
    std::vector<WCHAR> buffer(4096);
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    String path(buffer.data(), length);
    return path.substr(0, path.rfind(u'/') + 1);
}

// The program folder as the open dialog starts in it: without its trailing delimiter, but the
// root keeps its own.
String program_folder_for_dialog() {
    String folder = program_folder();
    if (folder.size() > 1)
        folder.pop_back();
    return folder;
}

UInt64 entry_size(const WIN32_FIND_DATAW& Data) {
    return (static_cast<UInt64>(Data.nFileSizeHigh) << 32) | Data.nFileSizeLow;
}

bool listed_by_walk(const WIN32_FIND_DATAW& Data) {
    return (Data.dwFileAttributes & k_selectable_attributes & ~k_walk_attributes) == 0;
}

// Runs a clean-up step when the scope ends, also when an exception leaves it.
template <typename F> class ScopeExit {
  public:
    explicit ScopeExit(F step) : m_step(std::move(step)) {}
    ~ScopeExit() { m_step(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    F m_step;
};

// Holds the form for one command, from the confirmed dialog to the closed result box: a second
// command is refused meanwhile, and a request to close the window waits until the end.
class CommandScope {
  public:
    CommandScope(TForm& form, bool& running) : m_form(form), m_running(running) {
        m_running = true;
        m_form.HoldClose(true);
    }
    ~CommandScope() {
        m_running = false;
        m_form.HoldClose(false);
    }
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;

  private:
    TForm& m_form;
    bool& m_running;
};

// Lets the user pick a folder; repaints the form before the long work that follows.
bool pick_folder(TForm& form, String& Folder) {
    TFileOpenDialog picker(nullptr);
    picker.SetOptions({fdoPickFolders, fdoForceFileSystem, fdoPathMustExist});
    if (!picker.Execute())
        return false;
    form.Update();
    Folder = picker.FileName();
    return true;
}

// Runs one command's work with the busy cursor and an archiver component owned by the form,
// named in `current` meanwhile; the component is freed, then the cursor set back to the
// default, however the work ends.
template <typename Work> bool with_archiver(TForm& form, TzkArchieverTAR*& current, Work work) {
    Screen->SetCursor(crHourGlass);
    ScopeExit restore_cursor([] { Screen->SetCursor(crDefault); });
    std::unique_ptr<TzkArchieverTAR> Archiver(new TzkArchieverTAR(&form));
    current = Archiver.get();
    ScopeExit forget([&current] { current = nullptr; });
    return work(*Archiver);
}

// Runs one step of a command's work on a thread of its own and gives its result; the window
// stays alive meanwhile: it repaints, answers the desktop, moves the bar on the library's
// notifications, and refuses a second command. The counters and the widgets are touched only
// on the window's thread.
template <typename Step> auto in_background(Step step) {
    decltype(step()) result{};
    Application->RunInBackground([&] { result = step(); });
    return result;
}

// The library's report without empty lines: the files and the reasons of a failure, each entry
// left out and why, and the summary (where the archive or the destination is, the count of
// entries and bytes). The library keeps it within its output buffer.
String report_details(const String& Report) {
    String details;
    std::size_t start = 0;
    while (start < Report.size()) {
        std::size_t end = Report.find(u'\n', start);
        if (end == String::npos)
            end = Report.size();
        String line = Report.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r')
            line.pop_back();
        if (!line.empty())
            details += (details.empty() ? u"" : u"\n") + line;
        start = end + 1;
    }
    return details;
}

// How a command ended, for the result box.
enum class Ending { Done, DoneLeavingOut, Failed };

// The result box: the fixed success or failure text, with the library's report as details; a
// command that left entries out shows the success text with the warning icon and its details
// open.
void show_result(TForm& form, Ending How, const char16_t* Success, const char16_t* Failure,
                 const String& Report) {
    const bool done = How != Ending::Failed;
    MessageBoxWithDetails(form.Handle(), done ? Success : Failure, u"実行結果",
                          MB_OK | (How == Ending::Done ? MB_ICONINFORMATION : MB_ICONWARNING),
                          report_details(Report),
                          How == Ending::DoneLeavingOut ? dvExpanded : dvCollapsed);
}

Ending ending_of(bool Outcome, int Result) {
    if (!Outcome)
        return Ending::Failed;
    return Result == TAR32_LEFT_OUT ? Ending::DoneLeavingOut : Ending::Done;
}

// The details of a command stopped before the library ran.
String cancelled_text() {
    return Say("cancelled");
}

// The bar's position for WriteSize of TotalSize bytes: the quotient in extended precision times
// 1000, truncated toward zero; its low 32 bits. TotalSize is not 0.
int bar_position(UInt64 WriteSize, UInt64 TotalSize) {
    long double product =
        static_cast<long double>(WriteSize) / static_cast<long double>(TotalSize) * 1000.0L;
    constexpr long double k_limit = 9223372036854775807.0L;
    auto whole = product < k_limit ? static_cast<std::int64_t>(product) : INT64_MAX;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(whole));
}

} // namespace

TForm1::TForm1(TComponent* AOwner) : TForm(AOwner) {
    SetName(u"Form1");
    apply_form_layout(*this);
    for (const ButtonLayout& layout : k_buttons)
        create_button(*this, layout);
    ProgressBar1 = create_progress_bar(*this, k_progress_bar);
    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->SetName(u"OpenDialog1");
    SetOnKeyDown(
        [this](TObject* Sender, WORD& Key, TShiftState Shift) { FormKeyDown(Sender, Key, Shift); });
    SetOnCloseQuery([this](TObject* Sender, bool& CanClose) { FormCloseQuery(Sender, CanClose); });
}

// Escape during a command stops it: the failure box follows, with "cancelled" in its details.
void TForm1::FormKeyDown(TObject* /*Sender*/, WORD& Key, TShiftState /*Shift*/) {
    if (FCommandRunning && Key == VK_ESCAPE) {
        RequestStop();
        Key = 0;
    }
}

// A request to close during a command stops it; the window closes once it has stopped, without
// a result box (the held close is carried out at the command's end).
void TForm1::FormCloseQuery(TObject* /*Sender*/, bool& /*CanClose*/) {
    if (!FCommandRunning)
        return;
    FCloseRequested = true;
    RequestStop();
}

// The library hears it in the answer to its next notification; a listing is stopped at once.
void TForm1::RequestStop() {
    FStopRequested = true;
    if (FArchiver)
        FArchiver->Cancel();
}

void TForm1::Button1Click(TObject* /*Sender*/) {
    if (FCommandRunning)
        return;
    String SrcPath;
    if (!pick_folder(*this, SrcPath))
        return;
    CommandScope command(*this, FCommandRunning);
    FStopRequested = false;
    FCloseRequested = false;
    String AMsg;
    int Result = -1;
    bool Outcome = with_archiver(*this, FArchiver, [&](TzkArchieverTAR& Archiver) {
        String DestPath = program_folder() + k_temp_folder + u"/" + k_archive_name;
        FTotalSize = 0;
        FWriteSize = 0;
        FTotalSize = in_background([&] {
            UInt64 Total = 0;
            CalcFolderSize(SrcPath, Total);
            return Total;
        });
        ProgressBar1->SetMax(k_bar_maximum);
        if (FStopRequested) {
            AMsg = cancelled_text();
            return false;
        }
        bool Done = in_background([&] { return Archiver.PackFiles(SrcPath, DestPath, AMsg); });
        Result = Archiver.LastResult();
        return Done;
    });
    if (FCloseRequested)
        return;
    show_result(*this, ending_of(Outcome, Result), u"圧縮終了", u"圧縮失敗", AMsg);
}

void TForm1::Button2Click(TObject* /*Sender*/) {
    if (FCommandRunning)
        return;
    OpenDialog1->SetInitialDir(program_folder_for_dialog());
    OpenDialog1->SetFilter(k_archive_filter);
    OpenDialog1->SetFileName(u"");
    if (!OpenDialog1->Execute())
        return;
    CommandScope command(*this, FCommandRunning);
    FStopRequested = false;
    FCloseRequested = false;
    String AMsg;
    int Result = -1;
    bool Outcome = with_archiver(*this, FArchiver, [&](TzkArchieverTAR& Archiver) {
        String SrcPath = OpenDialog1->FileName();
        String DestPath = program_folder() + k_temp_folder;
        FWriteSize = 0;
        FTotalSize = in_background([&] { return Archiver.GetOriginalSize(SrcPath); });
        ProgressBar1->SetMax(k_bar_maximum);
        if (FStopRequested) {
            AMsg = cancelled_text();
            return false;
        }
        bool Done = in_background([&] { return Archiver.Extract(SrcPath, DestPath, AMsg); });
        Result = Archiver.LastResult();
        return Done;
    });
    if (FCloseRequested)
        return;
    show_result(*this, ending_of(Outcome, Result), u"解凍終了", u"解凍失敗", AMsg);
}

void TForm1::CalcFolderSize(const String& Folder, UInt64& ATotal) {
    // The walk keeps its place in a stack of its own: a search open for each folder on its path
    // (in the order the folder read-ahead expects) and one path that grows and shrinks with it,
    // so that depth costs no call per level and no copy of the path per level.
    struct Level {
        HANDLE Search;
        size_t Length; // of Base, for this folder
    };
    std::vector<Level> Levels;
    String Base = with_delimiter(Folder);
    WIN32_FIND_DATAW Data;
    HANDLE Search = FindFirstFileW((Base + u"*.*").c_str(), &Data);
    if (Search == INVALID_HANDLE_VALUE)
        return;
    Levels.push_back({Search, Base.size()});
    for (;;) {
        if (FStopRequested) {
            for (const Level& Open : Levels)
                FindClose(Open.Search);
            return;
        }
        String Name = Data.cFileName;
        if (Name != u".." && Name != u"." && listed_by_walk(Data)) {
            ATotal += entry_size(Data);
            // A link to a folder carries the folder bit too; the walk never follows it.
            if ((Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(Data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                Base.resize(Levels.back().Length);
                Base += Name + u"/";
                Search = FindFirstFileW((Base + u"*.*").c_str(), &Data);
                if (Search != INVALID_HANDLE_VALUE) {
                    Levels.push_back({Search, Base.size()});
                    continue;
                }
            }
        }
        while (!FindNextFileW(Levels.back().Search, &Data)) {
            FindClose(Levels.back().Search);
            Levels.pop_back();
            if (Levels.empty())
                return;
        }
    }
}

void TForm1::WndProc(TMessage& Message) {
    TForm::WndProc(Message);
    if (ArcExtractMsg == 0 || Message.Msg != ArcExtractMsg)
        return;
    if (Message.WParam == TAR32_PROGRESS_WRITE && FTotalSize != 0) {
        const auto* Info = reinterpret_cast<const TArcProgressInfo*>(Message.LParam);
        FWriteSize += Info->WriteSize;
        ProgressBar1->SetPosition(bar_position(FWriteSize, FTotalSize));
    }
    // Not 0 asks the library to stop the command.
    Message.Result = FStopRequested ? 1 : 0;
}
