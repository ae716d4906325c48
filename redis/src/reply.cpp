/*
 * Turns the flat array of a hash reply into a map: the array's shape is checked first, and one
 * element that isn't a String fails the whole conversion.
 */
#include "korbal_redis/reply.hpp"

namespace korbal::redis {

Result<FieldMap> to_field_map(const Reply& reply) {
  if (reply.kind != Reply::Kind::Array)
    return fail("Response was of incompatible type: not an array of fields");
  if (reply.elements.size() % 2 != 0)
    return fail("Response was of incompatible type: an odd number of field and value texts");
  FieldMap out;
  // The even size checked above keeps i + 1 in range; an empty array gives an empty map.
  for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
    const Reply& field = reply.elements[i];
    const Reply& value = reply.elements[i + 1];
    if (field.kind != Reply::Kind::String || value.kind != Reply::Kind::String)
      return fail("Response was of incompatible type: a field or value is not a text");
    out.insert_or_assign(field.text, value.text);
  }
  return out;
}

}  // namespace korbal::redis
