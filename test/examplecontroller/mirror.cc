#include "test/examplecontroller/mirror.h"

// The one instantiation of the kind's codecs (declared extern in mirror.h).
template class pkg::runtime::conditions::TypedKind<example::Mirror, example::MirrorSpec,
                                                   example::MirrorStatus>;
