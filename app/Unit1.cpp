#include "Unit1.h"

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

} // namespace

TForm1::TForm1(TComponent* AOwner) : TForm(AOwner) {
    SetName(u"Form1");
    apply_form_layout(*this);
    for (const ButtonLayout& layout : k_buttons)
        create_button(*this, layout);
    ProgressBar1 = create_progress_bar(*this, k_progress_bar);
    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->SetName(u"OpenDialog1");
}

void TForm1::Button1Click(TObject* /*Sender*/) {}

void TForm1::Button2Click(TObject* /*Sender*/) {}

void TForm1::CalcFolderSize(const String& /*Folder*/, UInt64& /*ATotal*/) {}

void TForm1::WndProc(TMessage& Message) {
    TForm::WndProc(Message);
}
