/*
 * Tests SendCommand. Each TxCommands row goes to the port as one write and is echoed as a named
 * line in the log that FileKind picks. The full-communication bytes are added only when CheckBox1
 * is checked at that send. A failed write raises comport::EComPort and logs nothing.
 */
#include <cerrno>

#include "WriterFixture.h"

namespace {

using SendCommandTest = WriterFixture;

TEST_F(SendCommandTest, WritesEachRowAsOneWriteAndEchoesItInNavy) {
  OpenPort();
  form->FileKind = fkEeprom;  // the echo goes to the file's page, not the page shown
  // Rows 0 to 6 cover all seven commands.
  for (int row = 0; row < 7; ++row) form->SendCommand(row);
  const auto writes = line->Writes();
  ASSERT_EQ(writes.size(), 7u);
  for (int row = 0; row < 7; ++row) {
    const auto& entry = *form->TxCommands[row];
    // Each write must equal that row's Data bytes, Size long.
    EXPECT_EQ(writes[row], QByteArray(reinterpret_cast<const char*>(entry.Data.get()), entry.Size));
  }
  EXPECT_EQ(Lines(2), QStringList({"Sending command string 1...", "Sending command string 2...",
                                   "Sending check generation string...",
                                   "Sending flash updating string...",
                                   "Sending eeprom updating string...", "Sending cleanup string...",
                                   "Sending firmware updating string..."}));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(form->Log(2).LineColor(i), kNavy);
  // Page 0 stays empty even though it is shown.
  EXPECT_EQ(form->Log(0).Count(), 0);
}

TEST_F(SendCommandTest, FullCommunicationReadsTheCheckBoxAtEachSend) {
  OpenPort();
  Ui().CheckBox1->setChecked(true);
  form->SendCommand(txFlashUpdate);
  form->SendCommand(txFreeze1);
  Ui().CheckBox1->setChecked(false);
  // Unchecked after two sends, so only the third echo lacks the bracketed bytes.
  form->SendCommand(txFreeze2);
  const QString freeze1 = QString::fromLatin1(kFreezeString1);
  QString hex;
  // Builds the hex part in the log's format: two upper-case digits and a space per byte.
  for (const char c : QByteArray(kFreezeString1)) hex += QString::asprintf("%02X ", c);
  EXPECT_EQ(Lines(0),
            QStringList({"Sending flash updating string...[.C042,5. (8 bytes: 02 43 30 34 32 2C "
                         "35 03 )]",
                         "Sending command string 1...[" + freeze1 + " (8 bytes: " + hex + ")]",
                         "Sending command string 2..."}));
}

TEST_F(SendCommandTest, FailedWriteRaisesAndLogsNothing) {
  OpenPort();
  line->FailNext(comport::ScriptedLine::Call::Write, EIO);
  try {
    form->SendCommand(txCleanup);
    FAIL() << "no error";
  } catch (const comport::EComPort& e) {
    EXPECT_EQ(e.Message(), QString("WriteFile function failed (win error code: %1)").arg(EIO));
  }
  EXPECT_EQ(form->Log(0).Count(), 0);
  // One failure does not close the port, and the next send is logged normally.
  form->SendCommand(txCleanup);  // the port is still usable
  EXPECT_EQ(Lines(0), QStringList({"Sending cleanup string..."}));
}

}  // namespace
