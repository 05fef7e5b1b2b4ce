// Empty byte values read back through the cni readers: an empty BLOB body and empty byte and bit
// arrays give length 0 and success, and copy nothing (no read from storage an empty value lacks).
#include <gtest/gtest.h>

#include "broker/host.hpp"

namespace {

TEST(EmptyValues, EmptyBlobBodyReadsAsNoBytes) {
  broker::MessageDraft draft;
  draft.parser = "none";
  broker::Message m = broker::Message::build(draft);
  int rc = CCI_SUCCESS;
  CciElement *folder = cniSearchFirstChild(&rc, m.root(), CCI_COMPARE_MODE_NAME, 0, u"BLOB");
  ASSERT_NE(folder, nullptr);
  CciElement *blob = cniSearchFirstChild(&rc, folder, CCI_COMPARE_MODE_NAME, 0, u"BLOB");
  ASSERT_NE(blob, nullptr);
  CciByte area[4] = {7, 7, 7, 7};
  const CciByteArray bytes{area, 4};
  rc = -1;
  EXPECT_EQ(cniElementByteArrayValue(&rc, blob, &bytes), 0);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(area[0], 7);
}

TEST(EmptyValues, EmptyByteAndBitArraysReadAsLengthZero) {
  broker::Message m;
  int rc = CCI_SUCCESS;
  CciElement *bytesElement = cniCreateElementAsLastChild(&rc, m.root());
  CciElement *bitsElement = cniCreateElementAsLastChild(&rc, m.root());
  const CciByteArray none{nullptr, 0};
  const CciBitArray noBits{nullptr, 0};
  cniSetElementByteArrayValue(&rc, bytesElement, &none);
  cniSetElementBitArrayValue(&rc, bitsElement, &noBits);
  CciByte area[2] = {};
  const CciByteArray bytes{area, 2};
  const CciBitArray bits{area, 2};
  rc = -1;
  EXPECT_EQ(cniElementByteArrayValue(&rc, bytesElement, &bytes), 0);
  EXPECT_EQ(rc, CCI_SUCCESS);
  rc = -1;
  EXPECT_EQ(cniElementBitArrayValue(&rc, bitsElement, &bits), 0);
  EXPECT_EQ(rc, CCI_SUCCESS);
}

}  // namespace
