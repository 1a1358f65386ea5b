/*
 * How a step reports to the caller and ends the run: a callback's result
 * turned into how the run goes on, and the offset the call returns (the
 * byte in error, or the one after a pause).
 */
#include "request_parser_internal.h"

/* Callback results: 0 go on, -1 failed (error set), 1 paused. */
int request_parser_call_notify(request_parser_t *parser, request_parser_cb cb,
			       enum request_parser_errno err)
{
	if (!cb)
		return 0;
	if (cb(parser) != 0) {
		parser->http_errno = err;
		return -1;
	}
	return parser->http_errno != HPE_OK;
}

int request_parser_call_data(request_parser_t *parser,
			     request_parser_data_cb cb,
			     enum request_parser_errno err, const char *at,
			     size_t len)
{
	if (!cb)
		return 0;
	if (cb(parser, at, len) != 0) {
		parser->http_errno = err;
		return -1;
	}
	return parser->http_errno != HPE_OK;
}

size_t request_parser_offset_of(const struct run *run, const char *at)
{
	return (size_t)(at - run->data);
}

size_t request_parser_here(const struct run *run)
{
	return request_parser_offset_of(run, run->p);
}

enum step request_parser_stop(struct run *run, size_t at)
{
	run->stop_at = at;
	return STEP_STOP;
}

/* An error in the byte at p: the run stops at that byte. */
enum step request_parser_fail(struct run *run, enum request_parser_errno err)
{
	run->parser->http_errno = err;
	return request_parser_stop(run, request_parser_here(run));
}

/* After a callback made while handling the byte at p: a failure stops the
 * run at err_at, a pause just after p; otherwise the run goes on as then
 * says. */
enum step request_parser_after_callback(struct run *run, int result,
					size_t err_at, enum step then)
{
	if (result < 0)
		return request_parser_stop(run, err_at);
	if (result > 0)
		return request_parser_stop(run, request_parser_here(run) + 1);
	return then;
}

enum step request_parser_notify(struct run *run, request_parser_cb cb,
				enum request_parser_errno err, enum step then)
{
	return request_parser_after_callback(
		run, request_parser_call_notify(run->parser, cb, err),
		request_parser_here(run), then);
}

/* Reports the piece of an item from *mark to just before p. */
enum step request_parser_span_end(struct run *run, request_parser_data_cb cb,
				  enum request_parser_errno err,
				  const char **mark)
{
	const char *from = *mark;

	*mark = NULL;
	if (run->p <= from)
		return STEP_NEXT;
	return request_parser_after_callback(
		run,
		request_parser_call_data(run->parser, cb, err, from,
					 (size_t)(run->p - from)),
		request_parser_here(run), STEP_NEXT);
}
