/*
 * What every object of the CoreFoundation subset starts with, for the files
 * that add their own object types (requirements, static code).
 */
#ifndef CORVANTIS_SECURITY_CORE_FOUNDATION_PRIVATE_H
#define CORVANTIS_SECURITY_CORE_FOUNDATION_PRIVATE_H

#include <CoreFoundation/CoreFoundation.h>

struct cf_object {
	CFTypeID type;
	long references;                       /* -1: lives for the whole process */
	void (*finalize)(struct cf_object *);  /* frees what the object holds */
};

/* A zero-filled object of size bytes with one reference. */
void *cf_object_create(CFTypeID type, size_t size, void (*finalize)(struct cf_object *));

#endif
