#pragma once
// The strategy document embedded in the `strategy` field of the trailing
// metric tags (!sharpe, !sortino, !volatility, !max_drawdown, !calmar). The
// node owns it, copies it deeply with the node and drops it with the node;
// the node model reads none of it. The document layer installs the reader
// that turns the field's YAML value into a document; until it does, the
// value is kept as written.
#include <memory>
#include <string>

#include "spec/text/yaml_value.hpp"
#include "util/result.hpp"

namespace kavora::spec {

class AnyStrategyRef {
 public:
  // One embedded document, of whichever shape.
  class Document {
   public:
    virtual ~Document() = default;
    virtual std::unique_ptr<Document> clone() const = 0;
    // The debug rendering of the document.
    virtual std::string debug() const = 0;
  };

  explicit AnyStrategyRef(std::unique_ptr<Document> doc);
  AnyStrategyRef(const AnyStrategyRef& o);
  AnyStrategyRef(AnyStrategyRef&&) noexcept = default;
  AnyStrategyRef& operator=(const AnyStrategyRef& o);
  AnyStrategyRef& operator=(AnyStrategyRef&&) noexcept = default;
  ~AnyStrategyRef() = default;

  const Document& document() const { return *doc_; }
  std::string debug() const { return doc_->debug(); }

  // Reads the `strategy` field's value (tags included) with the installed
  // reader; the error text is the reader's.
  using Reader = Result<AnyStrategyRef> (*)(YamlValue value);
  static Result<AnyStrategyRef> try_from(YamlValue value);
  // Installs the document layer's reader (nullptr: back to the stand-in).
  static void install_reader(Reader reader) noexcept;

 private:
  std::unique_ptr<Document> doc_;
};

// The stand-in document: the value as written.
class KeptStrategyValue final : public AnyStrategyRef::Document {
 public:
  explicit KeptStrategyValue(YamlValue v) : value_(std::move(v)) {}
  std::unique_ptr<Document> clone() const override { return std::make_unique<KeptStrategyValue>(value_); }
  std::string debug() const override;
  const YamlValue& value() const { return value_; }

 private:
  YamlValue value_;
};

}  // namespace kavora::spec
