/*
 * Builds the modal Options dialog over a TKvOptions the caller owns: a deskew page with three edit
 * fields and three YES/NO pairs, and a PDF page with the temp-file format and the target prefix.
 * LoadFields copies the options into the widgets, both at construction and on each ShowModal.
 * ReadFields reads the widgets back into a copy, and only TryClose writes that copy into the
 * options, after Validate passes. OK, Escape and the close box all lead to TryClose, so the dialog
 * only closes itself once the fields validate. An event filter on the four edit fields eats typed
 * characters that TKvOptions::AcceptsKey refuses.
 */
#include "app/gui/kvoptionsdialog.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Uses the view's explicit size, so the view need not end in a null character.
QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Width of the explanations on the pages, in pixels.
constexpr int kTextWidth = 380;
// Width of the short edit fields, in pixels.
constexpr int kEditWidth = 80;

// Word wrap with a fixed width makes a long explanation break into lines kTextWidth wide instead
// of widening the page.
QLabel* Note(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setFixedWidth(kTextWidth);
  return l;
}

// Copies the label's own font and only turns on bold, so size and family follow the platform.
QLabel* Caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

// A choice of the page: its caption, a YES/NO pair of radio buttons in a group of their own
// (named NAME_yes and NAME_no), and its explanation.
void AddYesNoChoice(QVBoxLayout* layout, QWidget* page, const QString& caption, const QString& name,
                    const QString& note, QRadioButton*& yes, QRadioButton*& no) {
  layout->addWidget(Caption(caption, page));
  yes = new QRadioButton("YES", page);
  yes->setObjectName(name + "_yes");
  no = new QRadioButton("NO", page);
  no->setObjectName(name + "_no");
  // Radio buttons sharing a parent are all exclusive with each other; a group per pair keeps each
  // YES/NO pair exclusive on its own, so the three choices on a page don't clear one another.
  auto* group = new QButtonGroup(page);
  group->addButton(yes);
  group->addButton(no);
  auto* row = new QHBoxLayout;
  row->addWidget(yes);
  row->addWidget(no);
  row->addStretch();
  layout->addLayout(row);
  layout->addWidget(Note(note, page));
}

}  // namespace

KvOptionsDialog::KvOptionsDialog(TKvOptions& options, const TKvUiHooks& hooks, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      options_(options),
      hooks_(hooks) {
  setObjectName("Toptions");
  setWindowTitle(Q(TKvOptions::kCaption));
  setModal(true);
  pages_ = new QTabWidget(this);

  // Page 0.
  auto* deskew = new QWidget;
  auto* d = new QVBoxLayout(deskew);
  resample_ = new QLineEdit(deskew);
  resample_->setObjectName("ed_resamplewidth");
  angle_ = new QLineEdit(deskew);
  angle_->setObjectName("ed_anglerange");
  precision_ = new QLineEdit(deskew);
  precision_->setObjectName("ed_precision");
  // The dialog filters each field's events, so eventFilter sees a key press before the field
  // inserts the character.
  for (QLineEdit* e : {resample_, angle_, precision_}) {
    e->setFixedWidth(kEditWidth);
    e->installEventFilter(this);
  }
  d->addWidget(Caption("Resample Width", deskew));
  d->addWidget(resample_);
  d->addWidget(Note(
      "Skew detection can be very slow on large images, so this software can resample analyzed "
      "image using \"Resample Width\" parameter to enhance performance. No resampling is "
      "performed when ResampleWidth is zero.",
      deskew));
  d->addWidget(Caption("Angle range for scanning (1 to 180)", deskew));
  d->addWidget(angle_);
  d->addWidget(
      Note("For example value 30, this software will scan the image searching for pixels "
           "inside a range of -15 to 15 degrees. Low values enhance performance and "
           "accuracy.",
           deskew));
  d->addWidget(Caption("Precision", deskew));
  d->addWidget(precision_);
  d->addWidget(
      Note("Precision specifies the angle precision in degrees. It must be >0 and <=1 "
           "with only one decimal digit. Typical value is 0.1.",
           deskew));
  AddYesNoChoice(d, deskew, "Edge Detect", "radio_edgedetect",
                 "Edge Detect specifies if to apply and edge detect algorithm before detect "
                 "the orientation.",
                 edgeYes_, edgeNo_);
  AddYesNoChoice(
      d, deskew, Q(TKvOptions::kFineMeasureCaption), "radio_finemeasure",
      "Fine Measure measures the skew again from the text lines, to hundredths of a degree. A "
      "page without clear text lines (a photo, a blank page) is left as it is.",
      fineYes_, fineNo_);
  AddYesNoChoice(d, deskew, Q(TKvOptions::kSmoothRotationCaption), "radio_smoothrotation",
                 "Smooth Rotation blends neighbouring pixels when gray and colour pages are "
                 "turned, so strokes stay smooth. Black and white pages stay sharp.",
                 smoothYes_, smoothNo_);
  d->addStretch();
  pages_->addTab(deskew, Q(TKvOptions::kPageDeskewCaption));

  // Page 1.
  auto* pdf = new QWidget;
  auto* p = new QVBoxLayout(pdf);
  p->addWidget(Caption("Temp files", pdf));
  ppm_ = new QRadioButton(Q(TKvOptions::kTempPpmCaption), pdf);
  ppm_->setObjectName("radio_ppm");
  png_ = new QRadioButton(Q(TKvOptions::kTempPngCaption), pdf);
  png_->setObjectName("radio_png");
  auto* tempGroup = new QButtonGroup(pdf);
  tempGroup->addButton(ppm_);
  tempGroup->addButton(png_);
  p->addWidget(ppm_);
  p->addWidget(png_);
  p->addSpacing(12);
  p->addWidget(Caption("Prefix of target files ", pdf));
  prefix_ = new QLineEdit(pdf);
  prefix_->setObjectName("ed_prefix");
  prefix_->setMaxLength(TKvOptions::kPrefixMaxLength);
  prefix_->setFixedWidth(2 * kEditWidth);
  prefix_->installEventFilter(this);
  p->addWidget(prefix_);
  p->addStretch();
  pages_->addTab(pdf, Q(TKvOptions::kPagePdfCaption));

  ok_ = new QPushButton("OK", this);
  ok_->setObjectName("Button1");
  default_ = new QPushButton("Default", this);
  default_->setObjectName("Button2");
  // Default is kept from becoming the button that Enter presses, so Enter goes to OK and therefore
  // through the validation.
  default_->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(default_);
  auto* all = new QVBoxLayout(this);
  all->addWidget(pages_);
  all->addLayout(buttons);
  // The dialog takes its layout's size and can't be resized.
  all->setSizeConstraint(QLayout::SetFixedSize);

  connect(ok_, &QPushButton::clicked, this, [this] { TryClose(); });
  // Default rewrites the widgets only; nothing reaches the options until OK passes the validation.
  connect(default_, &QPushButton::clicked, this, [this] {
    TKvOptions o = ReadFields();
    o.SetDefaults();
    // The prefix is saved before the reset and put back after it, so Default resets every field
    // except the prefix: a prefix of "scan" stays "scan".
    const std::string prefix = prefix_->text().toStdString();
    resample_->setText(Q(o.ResampleWidth));
    angle_->setText(Q(o.AngleRange));
    precision_->setText(Q(o.Precision));
    (o.EdgeDetect ? edgeYes_ : edgeNo_)->setChecked(true);
    (o.FineMeasure ? fineYes_ : fineNo_)->setChecked(true);
    (o.SmoothRotation ? smoothYes_ : smoothNo_)->setChecked(true);
    (o.TempPpm ? ppm_ : png_)->setChecked(true);
    prefix_->setText(QString::fromStdString(prefix));
  });
  // Fills the widgets once at construction, so they hold the option values even before the first
  // ShowModal.
  LoadFields();
}

// Maps the field that a failed check names to its edit; ofNone, a check with no edit field, yields
// nullptr, and TryClose then moves the focus nowhere.
QLineEdit* KvOptionsDialog::Field(TKvOptionsField field) const {
  switch (field) {
    case ofResampleWidth:
      return resample_;
    case ofAngleRange:
      return angle_;
    case ofPrecision:
      return precision_;
    case ofPrefix:
      return prefix_;
    case ofNone:
      break;
  }
  return nullptr;
}

// Checking one button of a pair unchecks the other through the pair's button group, so one call
// per pair is enough.
void KvOptionsDialog::LoadFields() {
  resample_->setText(Q(options_.ResampleWidth));
  angle_->setText(Q(options_.AngleRange));
  precision_->setText(Q(options_.Precision));
  (options_.EdgeDetect ? edgeYes_ : edgeNo_)->setChecked(true);
  (options_.FineMeasure ? fineYes_ : fineNo_)->setChecked(true);
  (options_.SmoothRotation ? smoothYes_ : smoothNo_)->setChecked(true);
  (options_.TempPpm ? ppm_ : png_)->setChecked(true);
  prefix_->setText(Q(options_.Prefix));
}

// Starts from a copy of the options, so members with no widget here keep their values in the
// result.
TKvOptions KvOptionsDialog::ReadFields() const {
  TKvOptions o = options_;
  o.ResampleWidth = resample_->text().toStdString();
  o.AngleRange = angle_->text().toStdString();
  o.Precision = precision_->text().toStdString();
  o.EdgeDetect = edgeYes_->isChecked();
  o.FineMeasure = fineYes_->isChecked();
  o.SmoothRotation = smoothYes_->isChecked();
  o.TempPpm = ppm_->isChecked();
  o.Prefix = prefix_->text().toStdString();
  return o;
}

void KvOptionsDialog::ShowModal() {
  // Reloads, so the fields show the options as they are now rather than whatever was last typed.
  LoadFields();
  exec();
}

bool KvOptionsDialog::TryClose() {
  const TKvOptions o = ReadFields();
  const TKvOptionsCheck check = o.Validate();
  if (!check.Ok) {
    // The check's page indexes the tabs in the order they were added: 0 for the deskew page, 1 for
    // the PDF page.
    pages_->setCurrentIndex(int(check.Page));
    // The message box only shows when a ShowBox hook is set; the page switch and the focus happen
    // either way.
    if (hooks_.ShowBox) {
      hooks_.ShowBox(this, QMessageBox::Critical, QString(), Q(check.Message));
    }
    if (QLineEdit* field = Field(check.Field)) field->setFocus(Qt::OtherFocusReason);
    return false;
  }
  options_ = o;
  // closing_ stays raised for the length of accept(), so a close event that arrives meanwhile
  // passes closeEvent without a second validation.
  closing_ = true;
  accept();
  closing_ = false;
  return true;
}

bool KvOptionsDialog::eventFilter(QObject* watched, QEvent* event) {
  // Returning true eats the key and returning false lets the field handle it; only key presses are
  // filtered.
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  const QString text = key->text();
  // Keys that type nothing (arrows, shortcuts such as paste) pass; the filter looks at typed
  // characters only.
  if (text.isEmpty() || (key->modifiers() & Qt::ControlModifier)) return false;
  const TKvOptionsField field = watched == resample_    ? ofResampleWidth
                                : watched == angle_     ? ofAngleRange
                                : watched == precision_ ? ofPrecision
                                : watched == prefix_    ? ofPrefix
                                                        : ofNone;
  // Events of widgets other than the four edits pass untouched.
  if (field == ofNone) return false;
  const QChar c = text.at(0);
  // Text longer than one character, or any non-ASCII character, is dropped whole: typing "é"
  // (0xE9) inserts nothing.
  if (text.size() != 1 || c.unicode() > 0x7f) return true;  // dropped
  // Enter and Escape reach the dialog's buttons; other control keys are no text.
  if (c.unicode() < 0x20 && c.unicode() != TKvOptions::kBackspace) return false;
  // Backspace and printable ASCII go to AcceptsKey for this field, and a key it refuses is eaten
  // before the field sees it.
  return !TKvOptions::AcceptsKey(field, char(c.unicode()));
}

void KvOptionsDialog::closeEvent(QCloseEvent* event) {
  // A close while accepting, or while the dialog is hidden, goes through as usual.
  if (closing_ || !isVisible()) return;
  // Otherwise the close is ignored and TryClose decides: it accepts when the fields validate, and
  // leaves the dialog open with the message when they don't.
  event->ignore();
  TryClose();
}

void KvOptionsDialog::reject() {
  // Escape and the close box close through the validation, as OK does.
  TryClose();
}
